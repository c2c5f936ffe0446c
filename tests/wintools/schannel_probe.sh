#!/bin/bash
# Whether the system's own TLS (Schannel) serves the server side of a handshake under Wine:
# runs build-win/schannel_probe.exe (tests/wintools/schannel_probe.cpp) once per case against
# one loopback client (curl, openssl s_client) and prints, per case, what worked (the
# protocol and cipher both ends agreed on, the answer) or where it failed (the probe's
# SECURITY_STATUS codes in hex). The certificates are throwaway ones made here at run time
# with openssl: RSA 2048 (as PKCS#12, and as a PEM pair with its key in PKCS#8 and in PKCS#1
# form) and ECDSA P-256 (as PKCS#12). Exit status 0 when every case worked, 1 otherwise.
# Needs wine, openssl, curl and timeout. It takes a few seconds.
#   tests/wintools/schannel_probe.sh [BUILD_DIR]
# WINEPREFIX, when set, is used (and left running); otherwise a fresh prefix of its own.
#
# The result under Wine 8.0 (Debian 8.0~repack-4, GnuTLS 3.7.9): no case works, all stop at
# the same step.
#   - The RSA PKCS#12 file: PFXImportCertStore ok, the key in the "Microsoft Enhanced
#     Cryptographic Provider v1.0" (type 1, AT_KEYEXCHANGE). The RSA PEM pair with a PKCS#1
#     key: CryptDecodeObjectEx(PKCS_RSA_PRIVATE_KEY), CryptImportKey into a named container
#     and CERT_KEY_PROV_INFO_PROP_ID ok. With a PKCS#8 key ("BEGIN PRIVATE KEY"),
#     CryptDecodeObjectEx(PKCS_PRIVATE_KEY_INFO) fails, error 0x00000002 (no such decoder).
#     The ECDSA P-256 PKCS#12 file: PFXImportCertStore fails (error 0x00000000).
#   - AcquireCredentialsHandle(UNISP_NAME, SECPKG_CRED_INBOUND) with the RSA certificate, as
#     SCHANNEL_CRED and as SCH_CREDENTIALS: 0x00000000 SEC_E_OK.
#   - The first AcceptSecurityContext, on the client's hello (curl --tlsv1.2, s_client
#     -tls1_2 and -tls1_3 alike): 0x80090302 SEC_E_UNSUPPORTED_FUNCTION, no token; the
#     client sees the connection closed. Wine's Schannel has the client side only: its
#     table of the package's functions leaves AcceptSecurityContext and ApplyControlToken
#     empty, and the security wrapper answers SEC_E_UNSUPPORTED_FUNCTION for them.
# So no handshake, DecryptMessage or EncryptMessage of a server ever runs here: the server
# side of the system's TLS cannot be tested under Wine, and the Windows build refuses HTTPS.
set -u

here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$here/build-win}" && pwd)
probe="$build/schannel_probe.exe"
[ -f "$probe" ] || { echo "schannel_probe.sh: no $probe (scripts/build-windows.sh)" >&2; exit 1; }
for tool in wine openssl curl timeout; do
  command -v "$tool" >/dev/null 2>&1 || { echo "schannel_probe.sh: needs $tool" >&2; exit 1; }
done

work=$(mktemp -d /tmp/olbrek-schannel.XXXXXX)
own_prefix=0
if [ -z "${WINEPREFIX:-}" ]; then
  export WINEPREFIX="$work/prefix"
  own_prefix=1
fi
export WINEDEBUG=-all
server=""
# Bounds: the probe's whole life, a client's, and the wait for the probe's port (polls of
# 0.1 s).
probe_seconds=60
client_seconds=15
port_polls=300

finish() {
  [ -n "$server" ] && kill "$server" 2>/dev/null
  [ "$own_prefix" = 1 ] && wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT

cd "$work" || exit 1
# Throwaway pairs, and a throwaway password for their PKCS#12 files.
password=$(openssl rand -hex 12)
make_pair() {  # NAME KEY-ALGORITHM-OPTIONS...
  local name=$1
  shift
  openssl req -x509 "$@" -nodes -keyout "$name-key.pem" -out "$name-cert.pem" -days 2 \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null &&
    openssl pkcs12 -export -in "$name-cert.pem" -inkey "$name-key.pem" -out "$name.pfx" \
      -passout "pass:$password" 2>/dev/null
}
make_pair rsa -newkey rsa:2048 ||
  { echo "schannel_probe.sh: openssl cannot make an RSA pair" >&2; exit 1; }
make_pair ec -newkey ec -pkeyopt ec_paramgen_curve:P-256 ||
  { echo "schannel_probe.sh: openssl cannot make an ECDSA pair" >&2; exit 1; }
# The RSA key also in its PKCS#1 form ("BEGIN RSA PRIVATE KEY"), as older tools write it.
openssl rsa -in rsa-key.pem -traditional -out rsa-key-pkcs1.pem 2>/dev/null ||
  { echo "schannel_probe.sh: openssl cannot write a PKCS#1 key" >&2; exit 1; }
timeout 120 wineboot -i >/dev/null 2>&1

request='GET / HTTP/1.0\r\nHost: localhost\r\n\r\n'
# One client against the probe on PORT; its words in client.txt, the answer in answer.txt.
run_client() {  # CLIENT PORT
  local client=$1 port=$2
  case "$client" in
    curl-tls12)
      timeout "$client_seconds" curl -sk -v --tlsv1.2 --max-time 10 -o answer.txt \
        "https://127.0.0.1:$port/" >client.txt 2>&1 ;;
    s_client-tls12 | s_client-tls13)
      local version=-tls1_2
      [ "$client" = s_client-tls13 ] && version=-tls1_3
      # shellcheck disable=SC2059
      printf "$request" | timeout "$client_seconds" openssl s_client -connect "127.0.0.1:$port" \
        "$version" -servername localhost -alpn http/1.1 -ign_eof >answer.txt 2>client.txt
      cat answer.txt >>client.txt ;;
  esac
}

# What the client says it agreed on: "TLSv1.2 / ECDHE-RSA-AES256-GCM-SHA384" or "none".
client_agreed() {
  local line
  line=$(grep -m1 -E 'SSL connection using|^New, TLSv' client.txt)
  case "$line" in
    *'SSL connection using'*) echo "${line#*using }" ;;
    New,*) line=${line#New, }; echo "${line%%, Cipher is *} / ${line##*Cipher is }" ;;
    *) echo none ;;
  esac
}

worked=0
failed=0
# Case: a name, the probe's certificate arguments, its options, the client.
run_case() {  # NAME CLIENT PROBE-ARGUMENTS...
  local name=$1 client=$2
  shift 2
  rm -f probe.txt client.txt answer.txt
  timeout "$probe_seconds" wine "$probe" "$@" >probe.txt 2>probe-err.txt &
  server=$!
  local port="" i
  for ((i = 0; i < port_polls; i++)); do
    port=$(tr -d '\r' <probe.txt 2>/dev/null | sed -n 's/^port \([0-9][0-9]*\)$/\1/p')
    [ -n "$port" ] && break
    grep -q '^result:' probe.txt 2>/dev/null && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$port" ] && run_client "$client" "$port"
  wait "$server"
  server=""
  tr -d '\r' <probe.txt >probe-lf.txt
  if grep -q '^result: ok$' probe-lf.txt &&
    grep -q 'hello over schannel' answer.txt 2>/dev/null; then
    worked=$((worked + 1))
    echo "worked: $name: $(client_agreed);" \
      "the probe's side: $(grep -m1 '^connection:' probe-lf.txt)"
    grep -E '^(cipher suite|alpn|SECPKG_ATTR_CIPHER_INFO|SECPKG_ATTR_APPLICATION_PROTOCOL):' \
      probe-lf.txt | sed 's/^/    /'
  else
    failed=$((failed + 1))
    echo "FAILED: $name: $(grep -m1 '^result:' probe-lf.txt || echo 'the probe gave no result')"
    # The probe's steps (each with its status in hex), and what the client saw.
    grep -v -E '^(port|result:)' probe-lf.txt | sed 's/^/    probe: /'
    [ -n "$port" ] && echo "    client: agreed on $(client_agreed);" \
      "$(grep -m1 -i -E 'error|closed|errno|alert' client.txt || echo 'no error line')"
  fi
}

rsa_pfx=(--pfx rsa.pfx "$password")
rsa_pem=(--pem rsa-cert.pem rsa-key.pem)
rsa_pem_pkcs1=(--pem rsa-cert.pem rsa-key-pkcs1.pem)
ec_pfx=(--pfx ec.pfx "$password")
run_case "RSA PKCS#12, SCHANNEL_CRED, curl --tlsv1.2" curl-tls12 "${rsa_pfx[@]}"
run_case "RSA PKCS#12, SCHANNEL_CRED, s_client -tls1_2" s_client-tls12 "${rsa_pfx[@]}" --alpn
run_case "RSA PKCS#12, SCHANNEL_CRED, s_client -tls1_3" s_client-tls13 "${rsa_pfx[@]}" --alpn
run_case "RSA PKCS#12, SCH_CREDENTIALS, s_client -tls1_2" s_client-tls12 "${rsa_pfx[@]}" \
  --sch-credentials
run_case "RSA PKCS#12, SCH_CREDENTIALS, s_client -tls1_3" s_client-tls13 "${rsa_pfx[@]}" \
  --sch-credentials
run_case "RSA PEM pair (PKCS#8 key), SCHANNEL_CRED, s_client -tls1_2" s_client-tls12 \
  "${rsa_pem[@]}"
run_case "RSA PEM pair (PKCS#1 key), SCHANNEL_CRED, s_client -tls1_2" s_client-tls12 \
  "${rsa_pem_pkcs1[@]}"
run_case "ECDSA PKCS#12, SCHANNEL_CRED, s_client -tls1_2" s_client-tls12 "${ec_pfx[@]}"
echo "schannel probe: $worked worked, $failed failed"
[ "$failed" -eq 0 ]
