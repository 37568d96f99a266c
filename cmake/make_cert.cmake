# Script mode: makes the code-signing certificate files in OUT_DIR.
#   -DOPENSSL=<openssl> -DOUT_DIR=<folder>
#   with -DSIGN_CERT=<PEM or DER certificate>: converts that certificate;
#   without it: makes a development key (OUT_DIR/dev-key.pem) and a
#   self-signed certificate with -DCOUNTRY= (two letters) and -DORG=.
# Writes OUT_DIR/cert.pem (for signing) and OUT_DIR/QUVA-Local-CodeSigning.cer
# (DER, the installed copy).
cmake_minimum_required(VERSION 3.25)
file(MAKE_DIRECTORY "${OUT_DIR}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  WORKING_DIRECTORY "${OUT_DIR}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "certificate: '${ARGN}' failed (${rc}):\n${out}${err}")
  endif()
endfunction()

if(SIGN_CERT)
  execute_process(COMMAND "${OPENSSL}" x509 -in "${SIGN_CERT}" -out "${OUT_DIR}/cert.pem"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    run("${OPENSSL}" x509 -inform DER -in "${SIGN_CERT}" -out "${OUT_DIR}/cert.pem")
  endif()
else()
  set(work "${OUT_DIR}/dev-ca")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}")
  # `openssl ca -selfsign` is the one OpenSSL 3.0 command that takes exact
  # start and end dates; its extensions come only from the section named
  # here, so no Basic Constraints or Authority Key Identifier slip in.
  file(WRITE "${work}/openssl.cnf" "[ req ]
distinguished_name = dn
string_mask = utf8only
utf8 = yes
prompt = no
[ dn ]
C = ${COUNTRY}
OU = QUVA Local
O = ${ORG}
CN = QUVA Local
[ ca ]
default_ca = self
[ self ]
database = ${work}/index.txt
serial = ${work}/serial
new_certs_dir = ${work}
default_md = sha256
policy = any
x509_extensions = codesigning
unique_subject = no
email_in_dn = no
copy_extensions = none
[ any ]
countryName = optional
organizationalUnitName = optional
organizationName = optional
commonName = optional
[ codesigning ]
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
")
  file(WRITE "${work}/index.txt" "")
  # 16 random bytes; the first is kept in 0x01..0x7f so that the serial is a
  # positive DER integer of exactly 16 bytes.
  execute_process(COMMAND "${OPENSSL}" rand -hex 16 OUTPUT_VARIABLE serial OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT serial MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "certificate: openssl rand failed")
  endif()
  string(SUBSTRING "${serial}" 0 2 first)
  string(SUBSTRING "${serial}" 2 -1 rest)
  math(EXPR first "(0x${first} % 127) + 1" OUTPUT_FORMAT HEXADECIMAL)
  string(REPLACE "0x" "" first "${first}")
  string(LENGTH "${first}" len)
  if(len EQUAL 1)
    set(first "0${first}")
  endif()
  file(WRITE "${work}/serial" "${first}${rest}\n")

  run("${OPENSSL}" genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -pkeyopt rsa_keygen_pubexp:65537
      -out "${OUT_DIR}/dev-key.pem")
  run("${OPENSSL}" req -new -config "${work}/openssl.cnf" -key "${OUT_DIR}/dev-key.pem" -out "${work}/req.csr")
  run("${OPENSSL}" ca -batch -config "${work}/openssl.cnf" -selfsign -keyfile "${OUT_DIR}/dev-key.pem"
      -in "${work}/req.csr" -out "${OUT_DIR}/cert.pem" -notext -preserveDN
      -startdate 20261020202515Z -enddate 20311020203515Z)
  file(REMOVE_RECURSE "${work}")
endif()
run("${OPENSSL}" x509 -in "${OUT_DIR}/cert.pem" -outform DER -out "${OUT_DIR}/QUVA-Local-CodeSigning.cer")
