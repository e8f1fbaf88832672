# Message catalogues: the sources are checked against each other, compiled into
# "resource_en.ksr" and "resource_de.ksr" and embedded into programs behind their tags.
set(PALISAR_MESSAGES_EN ${CMAKE_SOURCE_DIR}/support/messages/messages_en.txt)
set(PALISAR_MESSAGES_DE ${CMAKE_SOURCE_DIR}/support/messages/messages_de.txt)
set(PALISAR_CATALOGUE_DIR ${CMAKE_BINARY_DIR}/catalogues)
set(PALISAR_CATALOGUE_EN ${PALISAR_CATALOGUE_DIR}/resource_en.ksr)
set(PALISAR_CATALOGUE_DE ${PALISAR_CATALOGUE_DIR}/resource_de.ksr)
set(_palisar_checked ${PALISAR_CATALOGUE_DIR}/messages.checked)
set(_palisar_embed_sources ${PALISAR_CATALOGUE_DIR}/embed_resource_en.c
                           ${PALISAR_CATALOGUE_DIR}/embed_resource_de.c)
file(MAKE_DIRECTORY ${PALISAR_CATALOGUE_DIR})

# Both languages must carry the same ids with the same parameters, else the build stops.
add_custom_command(
  OUTPUT ${_palisar_checked}
  COMMAND ksrc check ${PALISAR_MESSAGES_EN} ${PALISAR_MESSAGES_DE}
  COMMAND ${CMAKE_COMMAND} -E touch ${_palisar_checked}
  DEPENDS ksrc ${PALISAR_MESSAGES_EN} ${PALISAR_MESSAGES_DE}
  COMMENT "Checking the message sources against each other"
  VERBATIM)
foreach(lang en de)
  string(TOUPPER ${lang} _up)
  add_custom_command(
    OUTPUT ${PALISAR_CATALOGUE_${_up}}
    COMMAND ksrc build ${PALISAR_MESSAGES_${_up}} ${PALISAR_CATALOGUE_${_up}}
    DEPENDS ksrc ${PALISAR_MESSAGES_${_up}} ${_palisar_checked}
    COMMENT "Building resource_${lang}.ksr"
    VERBATIM)
  add_custom_command(
    OUTPUT ${PALISAR_CATALOGUE_DIR}/embed_resource_${lang}.c
    COMMAND ksrc embed resource_${lang}.ksr ${PALISAR_CATALOGUE_${_up}}
            ${PALISAR_CATALOGUE_DIR}/embed_resource_${lang}.c
    DEPENDS ksrc ${PALISAR_CATALOGUE_${_up}}
    COMMENT "Embedding resource_${lang}.ksr"
    VERBATIM)
endforeach()
add_custom_target(palisar_catalogues ALL DEPENDS ${_palisar_embed_sources})
# The embedded images are compiled once and their objects given to each program.
add_library(palisar_embedded_catalogues OBJECT EXCLUDE_FROM_ALL ${_palisar_embed_sources})

# palisar_embed_catalogues(<executable>): links both catalogues into the program (as
# objects of the program itself, so the linker cannot drop them) and tells its sources
# where the built images lie (PALISAR_CATALOGUE_EN, PALISAR_CATALOGUE_DE).
function(palisar_embed_catalogues target)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:palisar_embedded_catalogues>)
  add_dependencies(${target} palisar_catalogues)
  target_compile_definitions(${target} PRIVATE
    PALISAR_CATALOGUE_EN="${PALISAR_CATALOGUE_EN}"
    PALISAR_CATALOGUE_DE="${PALISAR_CATALOGUE_DE}"
    PALISAR_MESSAGES_EN="${PALISAR_MESSAGES_EN}"
    PALISAR_MESSAGES_DE="${PALISAR_MESSAGES_DE}")
endfunction()
