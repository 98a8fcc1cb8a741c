# Run as a script: writes every certificate file of DIR (in name order) into OUT, one after the
# other, each ending with a line end.
file(GLOB certs "${DIR}/*.crt")
set(text "")
foreach(cert IN LISTS certs)
  file(READ "${cert}" pem)
  if(NOT pem MATCHES "\n$")
    string(APPEND pem "\n")
  endif()
  string(APPEND text "${pem}")
endforeach()
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
