# The host with its real child: the pinned Node.js for Windows running the stand-in service.
# scripts/demo stops the host with this WM_CLOSE sender (and records the browser with the e2e one).
zevik_helper(closehost realnode/closehost.cpp)

if(TARGET ZEVIK)
    # An install folder like the one users get, laid out by the same script as dist/ZEVIK; npm brings
    # the runtime once into the build folder.
    set(REALNODE_INSTALL ${CMAKE_BINARY_DIR}/realnode/ZEVIK)
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/realnode/layout.stamp
        COMMAND ${CMAKE_COMMAND} -E env BUILD_DIR=${CMAKE_BINARY_DIR}
            ${CMAKE_SOURCE_DIR}/scripts/layout ${REALNODE_INSTALL}
        COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/realnode/layout.stamp
        DEPENDS ZEVIK ${CMAKE_SOURCE_DIR}/service/standin.mjs ${CMAKE_SOURCE_DIR}/runtime/package-lock.json
            ${CMAKE_SOURCE_DIR}/scripts/layout ${CMAKE_SOURCE_DIR}/scripts/fetch-node
        COMMENT "Laying out the install folder with the real Node.js runtime"
        VERBATIM)
    add_custom_target(realnode_install ALL DEPENDS ${CMAKE_BINARY_DIR}/realnode/layout.stamp)

    if(TARGET e2e_harness)
        zevik_gtest(realnode_test realnode_test.cpp LIBS e2e_harness ws2_32 LIMIT 180) # Chromium may take 120 s
        # The Linux-side checker that the tests start through Wine, by its Linux path.
        target_compile_definitions(realnode_test PRIVATE
            REALNODE_CHECK="${CMAKE_CURRENT_SOURCE_DIR}/realnode/linux-check")
        add_dependencies(realnode_test realnode_install)
    endif()
endif()
