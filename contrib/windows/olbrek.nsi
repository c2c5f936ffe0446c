; The Windows setup program: the two programs with the README and the manuals as HTML in
; Program Files\Olbrek, the sample site in the program's data folder, Start-menu entries, an
; optional start with Windows, and the entry in the list of installed programs. A first
; install writes the default configuration; a later one (a re-install or an upgrade) runs
; `olbcfg repair`, which keeps every value the server takes.
;   makensis -DVERSION=2.0 -DDIST=folder -DOUTFILE=setup.exe olbrek.nsi
Unicode true
Target amd64-unicode
!include "MUI2.nsh"
!include "FileFunc.nsh"

!define CONFIG_KEY "SOFTWARE\DODEZAR\Olbrek"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Olbrek"

Name "Olbrek ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Olbrek"
RequestExecutionLevel admin
ShowInstDetails show
VIProductVersion "${VERSION}.0.0"
VIFileVersion "${VERSION}.0.0"
VIAddVersionKey "ProductName" "Olbrek"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "Olbrek ${VERSION} setup"

!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; $R1: the path $R0 with "/" for every "\".
Function ForwardSlashes
  StrCpy $R1 ""
  StrCpy $R2 0
  next:
    StrCpy $R3 $R0 1 $R2
    StrCmp $R3 "" done
    StrCmp $R3 "\" 0 +2
      StrCpy $R3 "/"
    StrCpy $R1 "$R1$R3"
    IntOp $R2 $R2 + 1
    Goto next
  done:
FunctionEnd

Section "Olbrek Server" SectionProgram
  SectionIn RO
  SetShellVarContext all
  SetRegView 64
  SetOutPath "$INSTDIR"
  File "${DIST}\olbrek.exe"
  File "${DIST}\olbcfg.exe"
  File "${DIST}\README.html"
  File "${DIST}\olbrek.html"
  File "${DIST}\olbcfg.html"
  ; The run directory: ERROR.TXT, the logs and the site. The sample site only when there
  ; is none yet.
  CreateDirectory "$APPDATA\Olbrek"
  IfFileExists "$APPDATA\Olbrek\www\*.*" siteDone
    SetOutPath "$APPDATA\Olbrek\www"
    File /r "${DIST}\www\*.*"
  siteDone:
  SetOutPath "$APPDATA\Olbrek"
  ClearErrors
  ReadRegStr $0 HKLM "${CONFIG_KEY}\HTTPD" "Port"
  IfErrors 0 repair
    DetailPrint "Writing the default configuration"
    ; olbcfg takes the folder with forward slashes, as every path of the configuration.
    StrCpy $R0 "$APPDATA\Olbrek\www"
    Call ForwardSlashes
    nsExec::ExecToLog '"$INSTDIR\olbcfg.exe" init --root "$R1"'
    Pop $0
    Goto configured
  repair:
    DetailPrint "Repairing the configuration: every value the server takes is kept"
    nsExec::ExecToLog '"$INSTDIR\olbcfg.exe" repair'
    Pop $0
  configured:
  StrCmp $0 "0" +2
    MessageBox MB_OK|MB_ICONEXCLAMATION "olbcfg could not write the configuration (status $0); see the details." /SD IDOK

  ; The shortcuts start in the run directory.
  CreateDirectory "$SMPROGRAMS\Olbrek"
  CreateShortcut "$SMPROGRAMS\Olbrek\Olbrek Server.lnk" "$INSTDIR\olbrek.exe"
  CreateShortcut "$SMPROGRAMS\Olbrek\Olbrek Configuration.lnk" "$INSTDIR\olbcfg.exe"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Olbrek ${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\olbrek.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section /o "Start with Windows" SectionStartup
  SetShellVarContext all
  SetOutPath "$APPDATA\Olbrek"
  CreateShortcut "$SMSTARTUP\Olbrek Server.lnk" "$INSTDIR\olbrek.exe"
SectionEnd

Section "un.Olbrek Server" SectionUninstallProgram
  SectionIn RO
  SetShellVarContext all
  SetRegView 64
  Delete "$INSTDIR\olbrek.exe"
  Delete "$INSTDIR\olbcfg.exe"
  Delete "$INSTDIR\README.html"
  Delete "$INSTDIR\olbrek.html"
  Delete "$INSTDIR\olbcfg.html"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Olbrek\Olbrek Server.lnk"
  Delete "$SMPROGRAMS\Olbrek\Olbrek Configuration.lnk"
  RMDir "$SMPROGRAMS\Olbrek"
  Delete "$SMSTARTUP\Olbrek Server.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

; Off unless ticked, and so kept by a silent uninstall.
Section /o "un.The configuration, the site and the logs" SectionUninstallData
  SetShellVarContext all
  SetRegView 64
  DeleteRegKey HKLM "${CONFIG_KEY}"
  RMDir /r "$APPDATA\Olbrek"
SectionEnd
