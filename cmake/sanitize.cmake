# ORVO_SANITIZE builds everything with sanitizers: "address,undefined" (ASan + UBSan) or
# "thread" (TSan); the two cannot share a build. tools/sanitize.sh builds and runs each.
set(ORVO_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined | thread (empty: none)")
set_property(CACHE ORVO_SANITIZE PROPERTY STRINGS "" "address,undefined" "address" "undefined" "thread")

if(ORVO_SANITIZE)
  if(NOT ORVO_SANITIZE MATCHES "^(address,undefined|undefined,address|address|undefined|thread)$")
    message(FATAL_ERROR "ORVO_SANITIZE: \"${ORVO_SANITIZE}\" is not one of address,undefined | thread")
  endif()
  # Frame pointers make the reports' stacks whole; a UBSan finding fails the test instead of
  # scrolling past.
  add_compile_options(-fsanitize=${ORVO_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${ORVO_SANITIZE})
  # Assertions stay on, though the release settings define NDEBUG: the libraries' own checks
  # (Boost's among them) catch misuse that the sanitizers alone let pass.
  add_compile_options(-UNDEBUG)
  if(ORVO_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
