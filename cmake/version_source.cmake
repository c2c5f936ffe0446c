# Writes the version source (base/version.h's texts) at every build, touching the file only
# when a text changed, so that a build after a new commit relinks and one without does not.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=... -P version_source.cmake
set(commit "unknown")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE head_status ERROR_QUIET)
  if(head_status EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    set(commit "${head}")
    # Tracked files changed since that commit.
    execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} diff-index --quiet HEAD --
                    RESULT_VARIABLE dirty ERROR_QUIET)
    if(NOT dirty EQUAL 0)
      set(commit "${commit}-modified")
    endif()
  endif()
endif()
set(text "// Written by cmake/version_source.cmake at build time.
#include \"base/version.h\"

namespace olb {

const char kReleaseVersion[] = \"${VERSION}\";
const char kBuildCommit[] = \"${commit}\";

}  // namespace olb
")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
