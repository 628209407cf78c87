# Built-in CA certificates of the TLS client: the PEM data file is embedded as a C array at build time.
set(QUENBY_CACERTS_PEM ${CMAKE_CURRENT_SOURCE_DIR}/tls/quenbycacerts.pem)
set(QUENBY_CACERTS_EMBED ${CMAKE_CURRENT_SOURCE_DIR}/tls/quenbycacerts_embed.cmake)
set(QUENBY_CACERTS_C ${CMAKE_CURRENT_BINARY_DIR}/generated/quenbycacerts_data.c)
add_custom_command(
    OUTPUT ${QUENBY_CACERTS_C}
    COMMAND ${CMAKE_COMMAND} -DIN=${QUENBY_CACERTS_PEM} -DOUT=${QUENBY_CACERTS_C} -P ${QUENBY_CACERTS_EMBED}
    DEPENDS ${QUENBY_CACERTS_PEM} ${QUENBY_CACERTS_EMBED}
    COMMENT "Embedding the built-in CA certificates")
target_sources(netsdk PRIVATE ${QUENBY_CACERTS_C})
