# Script mode: Authenticode-signs a Windows executable (SHA-256).
#   -DOSSLSIGNCODE= -DIN= -DOUT= -DKEY=<PEM key> -DCERT=<PEM certificate>
#   -DTIMESTAMP_URL=<RFC 3161 service, may be empty>
cmake_minimum_required(VERSION 3.25)
set(timestamp "")
if(TIMESTAMP_URL)
  set(timestamp -ts "${TIMESTAMP_URL}")
endif()
file(REMOVE "${OUT}.tmp")
# The empty program name and URL are written literally here: empty elements
# of a list variable would vanish on expansion.
execute_process(COMMAND "${OSSLSIGNCODE}" sign -h sha256 -certs "${CERT}" -key "${KEY}" -n "" -i "" ${timestamp}
                        -in "${IN}" -out "${OUT}.tmp"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}.tmp")
  message(FATAL_ERROR "signing ${IN} failed (${rc}):\n${out}${err}")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
