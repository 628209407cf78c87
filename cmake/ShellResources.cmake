# Build settings of the application shell and the development resource bundles.
#
# The bundle key, the device-signature key and their initialisation vectors are settings of the
# build: the defaults below are development values; release builds pass their own with -D. The
# program receives them obfuscated in a generated header; the bundles are encrypted with the same
# values. Development certificates are generated here with openssl and never committed.

find_package(cpptoml CONFIG REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(VEY_OPENSSL openssl REQUIRED)
get_target_property(VEY_RCC Qt5::rcc IMPORTED_LOCATION)

set(VEY_BUNDLE_KEY_HEX "4941dfa6cda107d3d37e3f4d3e57abaa69ac6e28ded9429d4b8d7f561d7fb25b"
    CACHE STRING "AES-256 key of the resource bundles (64 hexadecimal digits)")
set(VEY_BUNDLE_IV_HEX "ebfbd8a11afd0fbfe13f9dbf3ee0ed9f"
    CACHE STRING "Initialisation vector of the resource bundles (32 hexadecimal digits)")
set(VEY_PCSIGN_KEY_HEX "51a132bc30ce151f29f5525ab6a453a46afdc204addb4cc2997cbe03d74687a0"
    CACHE STRING "AES-256 key of the device-signature secrets (64 hexadecimal digits)")
set(VEY_PCSIGN_IV_HEX "306fdb91533386c09298b5814e771ecc"
    CACHE STRING "Initialisation vector of the device-signature secrets (32 hexadecimal digits)")
set(VEY_DEBUG_CERT_HOST "debug.lumora.veyland.test"
    CACHE STRING "Common name of the machine certificate that enables developer mode")
set(VEY_DEBUG_CERT_DOMAIN "lumora.veyland.test"
    CACHE STRING "Product domain name accepted in its place")

foreach(var VEY_BUNDLE_KEY_HEX VEY_PCSIGN_KEY_HEX)
    string(LENGTH "${${var}}" len)
    if(NOT len EQUAL 64 OR NOT ${var} MATCHES "^[0-9a-fA-F]+$")
        message(FATAL_ERROR "${var} must hold 64 hexadecimal digits")
    endif()
endforeach()
foreach(var VEY_BUNDLE_IV_HEX VEY_PCSIGN_IV_HEX)
    string(LENGTH "${${var}}" len)
    if(NOT len EQUAL 32 OR NOT ${var} MATCHES "^[0-9a-fA-F]+$")
        message(FATAL_ERROR "${var} must hold 32 hexadecimal digits")
    endif()
endforeach()

set(VEY_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${VEY_GENERATED_DIR}/shell/config)
execute_process(
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/obfuscate.py
            --header ${VEY_GENERATED_DIR}/shell/config/BuildSettings.h
            kBundleKeyHexObfuscated=${VEY_BUNDLE_KEY_HEX}
            kBundleIvHexObfuscated=${VEY_BUNDLE_IV_HEX}
            kPcSignKeyHexObfuscated=${VEY_PCSIGN_KEY_HEX}
            kPcSignIvHexObfuscated=${VEY_PCSIGN_IV_HEX}
            kDebugCertHostObfuscated=${VEY_DEBUG_CERT_HOST}
            kDebugCertDomainObfuscated=${VEY_DEBUG_CERT_DOMAIN}
    RESULT_VARIABLE obfuscateResult)
if(NOT obfuscateResult EQUAL 0)
    message(FATAL_ERROR "scripts/obfuscate.py failed")
endif()

target_link_libraries(shell PUBLIC cpptoml Qt5::Network Qt5::Qml Qt5::Quick)
target_include_directories(shell PUBLIC ${VEY_GENERATED_DIR})

# Development certificates.
set(VEY_DEVCERT_DIR ${CMAKE_BINARY_DIR}/devcerts)
set(VEY_DEVCERT_FILES debug.crt devca.crt portavo-CA.crt portavo-server.key portavo-server.pem
    partner-client.crt partner-client.key ipcserver.key ipcserver.pem ipcclient.crt ipcclient.key)
set(devcertOutputs)
foreach(f ${VEY_DEVCERT_FILES})
    list(APPEND devcertOutputs ${VEY_DEVCERT_DIR}/${f})
endforeach()
add_custom_command(OUTPUT ${devcertOutputs}
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/make-dev-certs.sh ${VEY_DEVCERT_DIR} ${VEY_DEBUG_CERT_HOST}
    DEPENDS ${PROJECT_SOURCE_DIR}/scripts/make-dev-certs.sh
    COMMENT "Generating development certificates")

# Which generated certificates go into which bundle (under ":/certs/").
set(VEY_BUNDLE_CERTS_common debug.crt)
set(VEY_BUNDLE_CERTS_Portavo portavo-server.key portavo-server.pem portavo-CA.crt ipcclient.crt ipcclient.key
    ipcserver.pem)
# The local demo (scripts/start.sh --demo) builds a program bundle of its own with these.
set(VEY_RCC_PROGRAM ${VEY_RCC} CACHE INTERNAL "rcc of the resource bundles")
set(VEY_PORTAVO_BUNDLE_CERTS "${VEY_BUNDLE_CERTS_Portavo}" CACHE INTERNAL "Certificates of the bridge's bundle")
set(VEY_BUNDLE_CERTS_Gelvane ipcserver.key ipcserver.pem ipcclient.crt)

# One encrypted bundle per folder of resources/: <folder>.rcc.enc in VEY_BUNDLE_DIR.
set(VEY_BUNDLE_DIR ${CMAKE_BINARY_DIR}/bundles)
file(GLOB bundleFolders LIST_DIRECTORIES true CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/resources/*)
set(bundleOutputs)
foreach(folder ${bundleFolders})
    if(NOT IS_DIRECTORY ${folder})
        continue()
    endif()
    get_filename_component(name ${folder} NAME)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${folder}/*)
    set(certs ${VEY_BUNDLE_CERTS_${name}})
    set(certDeps)
    foreach(c ${certs})
        list(APPEND certDeps ${VEY_DEVCERT_DIR}/${c})
    endforeach()
    set(pcsignArgs)
    if(name STREQUAL "common")
        set(pcsignArgs --pcsign ${VEY_PCSIGN_KEY_HEX} ${VEY_PCSIGN_IV_HEX})
    endif()
    string(REPLACE ";" "," certList "${certs}")
    set(out ${VEY_BUNDLE_DIR}/${name}.rcc.enc)
    add_custom_command(OUTPUT ${out}
        COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/build-bundle.sh --src ${folder} --out ${out} --rcc ${VEY_RCC}
                --key ${VEY_BUNDLE_KEY_HEX} --iv ${VEY_BUNDLE_IV_HEX} --certdir ${VEY_DEVCERT_DIR}
                --certs "${certList}" ${pcsignArgs}
        DEPENDS ${files} ${certDeps} ${PROJECT_SOURCE_DIR}/scripts/build-bundle.sh
        COMMENT "Building resource bundle ${name}.rcc.enc"
        VERBATIM)
    list(APPEND bundleOutputs ${out})
endforeach()
add_custom_target(vey_dev_bundles ALL DEPENDS ${bundleOutputs} ${devcertOutputs})
set(VEY_BUNDLE_FILES ${bundleOutputs} CACHE INTERNAL "Encrypted development bundles")

# vey_place_bundles(<program target>): copies the bundles next to the program, which reads them from
# its own folder. Call it where the program target is created.
function(vey_place_bundles target)
    add_dependencies(${target} vey_dev_bundles)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VEY_BUNDLE_FILES} $<TARGET_FILE_DIR:${target}>
        VERBATIM)
endfunction()
