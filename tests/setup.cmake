# The setup program: setup programs of three versions, built by scripts/package from this build's host and
# helper, the pinned runtime and the stand-in service, then installed, updated and removed under Wine;
# and the release command itself on the Linux side (signing, the version rule).
if(TARGET ZEVIK AND TARGET realnode_install)
    set(SETUP_DIR ${CMAKE_BINARY_DIR}/setup)
    set(SETUP_PROGRAMS)
    # 1.0.0 carries a file that 2.0.0 drops, and 2.0.0 a new top-level file; 0.9.0 is an older release.
    # 2.1.0, 2.2.0 and 2.3.0 are broken releases whose service cannot run: it exits with 3 at once, never
    # announces its address, or announces one and listens nowhere. 2.4.0's service is slow at its first
    # start on a PC only (past the host's start-up deadline) and quick from then on. 1.5.0's service
    # announces 2.0.0's setup program at its first start and exits with 0 to have it installed at once.
    set(extraOf_1.0.0 extra-1.0.0)
    set(extraOf_2.0.0 extra-2.0.0)
    set(extraOf_2.1.0 service-exits)
    set(extraOf_2.2.0 service-silent)
    set(extraOf_2.3.0 service-deaf)
    set(extraOf_2.4.0 service-slow-once)
    set(extraOf_1.5.0 service-hands-over)
    foreach(version 0.9.0 1.0.0 1.5.0 2.0.0 2.1.0 2.2.0 2.3.0 2.4.0)
        set(extra)
        set(extraFiles)
        if(DEFINED extraOf_${version})
            set(extraDir ${CMAKE_CURRENT_SOURCE_DIR}/setup/${extraOf_${version}})
            set(extra --extra ${extraDir})
            file(GLOB_RECURSE extraFiles CONFIGURE_DEPENDS ${extraDir}/*)
        endif()
        add_custom_command(OUTPUT ${SETUP_DIR}/ZEVIK-${version}.exe
            COMMAND ${CMAKE_COMMAND} -E env BUILD_DIR=${CMAKE_BINARY_DIR}
                ${CMAKE_SOURCE_DIR}/scripts/package --prebuilt --version ${version} --out ${SETUP_DIR} ${extra}
            DEPENDS ZEVIK setupengine ${CMAKE_SOURCE_DIR}/setup/ZEVIK.nsi
                ${ENGINE_SOURCES} ${CMAKE_SOURCE_DIR}/setup/engine/fileops.cpp ${CMAKE_SOURCE_DIR}/setup/engine/sysqueries.cpp
                ${CMAKE_SOURCE_DIR}/setup/engine/engine.h ${CMAKE_SOURCE_DIR}/include/names.h
                ${CMAKE_SOURCE_DIR}/service/standin.mjs ${extraFiles}
                ${CMAKE_SOURCE_DIR}/scripts/package ${CMAKE_SOURCE_DIR}/scripts/layout
            COMMENT "Building the setup program of version ${version}"
            VERBATIM)
        list(APPEND SETUP_PROGRAMS ${SETUP_DIR}/ZEVIK-${version}.exe)
    endforeach()
    # 1.0.1 changes the service only (its version): beside its full setup program, the patch for 1.0.0.
    add_custom_command(OUTPUT ${SETUP_DIR}/patch/ZEVIK-1.0.1.exe
        COMMAND ${CMAKE_COMMAND} -E env BUILD_DIR=${CMAKE_BINARY_DIR}
            ${CMAKE_SOURCE_DIR}/scripts/package --prebuilt --version 1.0.1 --out ${SETUP_DIR}
            --base ${SETUP_DIR}/ZEVIK-1.0.0.manifest
        DEPENDS ${SETUP_DIR}/ZEVIK-1.0.0.exe
        COMMENT "Building the setup program of version 1.0.1 and its patch for 1.0.0"
        VERBATIM)
    list(APPEND SETUP_PROGRAMS ${SETUP_DIR}/patch/ZEVIK-1.0.1.exe)
    add_custom_target(setup_programs ALL DEPENDS ${SETUP_PROGRAMS})
    # The runtime is fetched once, by the real-Node layout, before either package run reads it: a target
    # of its own to wait for, since a rule shared by two targets would run in both at once.
    add_dependencies(setup_programs realnode_install)

    # Each setup test program links once the setup programs are there, and is compiled while they are
    # built (COMPILE_FIRST). A file held open keeps an update waiting for its whole minute before it gives
    # up, and an update through the host includes its new version's trial (32 s at least), which a busy
    # machine stretches.
    zevik_gtest(setup_test setup/setup_test.cpp COMPILE_FIRST LIBS e2e_harness ole32 uuid ws2_32 bcrypt LIMIT 300
        NETWORK)
    add_dependencies(setup_test setup_programs realnode_install)
    # Whose files an installation is (uninstallers, folders, repairs) and which version runs (updates,
    # downgrades, a setup program meeting another one): each a program of its own.
    foreach(area ownership versions patch)
        zevik_gtest(setup_${area}_test setup/${area}_test.cpp COMPILE_FIRST LIBS e2e_harness ole32 uuid ws2_32 bcrypt
            LIMIT 180 NETWORK)
        add_dependencies(setup_${area}_test setup_programs realnode_install)
    endforeach()
    # What a shop's PC does to the engine's own files (a stale stage, a damaged manifest, a journal that
    # does not read), each met by real setup programs with ZEVIK running: an install, then one or two
    # runs with their trials.
    zevik_gtest(setup_states_test setup/states_test.cpp COMPILE_FIRST LIBS e2e_harness ole32 uuid ws2_32 bcrypt
        LIMIT 300 NETWORK)
    add_dependencies(setup_states_test setup_programs realnode_install)
    # An update's trial lasts from 32 s (a good release) to 60 s (a service that listens nowhere), and the
    # previous version comes back after it. Wine names no process of a listener, so a release that listens
    # nowhere is told apart only by listeners that are new since its host started: every update runs in a
    # network of its own, or, where none can be made, that test runs with no other test beside it. A
    # service that hands over has two setup runs with their trials in one test.
    zevik_gtest(setup_trial_test setup/trial_test.cpp COMPILE_FIRST LIBS e2e_harness ole32 uuid ws2_32 bcrypt
        LIMIT 420 SERIAL "*ServiceListensNowhere*" NETWORK)
    add_dependencies(setup_trial_test setup_programs realnode_install)

    # The tests whose roads compare folders run once more as the Turkish user of scripts/test's prefix
    # tr0, under a Turkish locale, one at a time (about a minute and a half in all): an update started by
    # the host and one run by hand from the updates folder, the wizard's default folder, the folder of /D=
    # against the installed one, the uninstaller's own folder with the entries it removes and a copy of
    # it elsewhere, and every folder spelt otherwise. Named with ".Turkish" at the end.
    set(turkishRuns
        setup_test "Setup.WizardInstalls*:Setup.UpdateCycle*:Setup.UninstallClosesTheHost*"
        setup_ownership_test "SetupOwnership.FolderSpeltOtherwise*:SetupOwnership.SecondFolderIsRefused*:SetupOwnership.UninstallerCopiedElsewhere*"
        setup_versions_test "SetupVersions.OnlyTheUpdatesFolderItself*:SetupVersions.UpdateRunOfAnOlderOrTheInstalledVersionByHand*")
    while(turkishRuns)
        list(POP_FRONT turkishRuns program filter)
        gtest_discover_tests(${program} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
            TEST_FILTER "${filter}"
            TEST_SUFFIX .Turkish
            PROPERTIES ENVIRONMENT ZEVIK_TEST_LIMIT=180 ENVIRONMENT_MODIFICATION ZEVIK_PREFIX_SET=set:tr
                TIMEOUT 240 COST 180 RESOURCE_LOCK turkish-prefix)
        zevik_index_program(${program} .Turkish)
    endwhile()

    # The network of its own that every setup test runs in hides the machine's listeners.
    add_test(NAME SetupNetwork.ARunInANetworkOfItsOwnSeesNoneOfTheMachinesListeners
        COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/setup/own-network-check ${CMAKE_BINARY_DIR})
    set_tests_properties(SetupNetwork.ARunInANetworkOfItsOwnSeesNoneOfTheMachinesListeners
        PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
    zevik_test_needs(SetupNetwork.ARunInANetworkOfItsOwnSeesNoneOfTheMachinesListeners engine_child)
    add_dependencies(setup_trial_test engine_child)
    # The prefixes' X servers in those networks take display numbers of their own and outlive their clients.
    add_test(NAME SetupNetwork.XServersInNetworksOfTheirOwnTakeNumbersOfTheirOwnAndOutliveTheirClients
        COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/setup/display-check)
    set_tests_properties(SetupNetwork.XServersInNetworksOfTheirOwnTakeNumbersOfTheirOwnAndOutliveTheirClients
        PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
    zevik_test_needs(SetupNetwork.XServersInNetworksOfTheirOwnTakeNumbersOfTheirOwnAndOutliveTheirClients)

    add_test(NAME SetupPackage.SignsWithAGivenCertificateAndRefusesVersionsTheHostWouldRefuse
        COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/setup/package-check ${CMAKE_BINARY_DIR})
    # It builds a signed setup program of its own and releases with patches (about a minute of compression
    # each, side by side).
    set_tests_properties(SetupPackage.SignsWithAGivenCertificateAndRefusesVersionsTheHostWouldRefuse
        PROPERTIES TIMEOUT 600)
    zevik_test_needs(SetupPackage.SignsWithAGivenCertificateAndRefusesVersionsTheHostWouldRefuse
        ZEVIK setupengine setup_programs)
endif()

# The names that the host, the engine and the setup program share come from one header.
add_test(NAME SetupPackage.SharedNamesComeFromOneHeaderAlone COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/setup/names-check)
set_tests_properties(SetupPackage.SharedNamesComeFromOneHeaderAlone PROPERTIES TIMEOUT 60)
zevik_test_needs(SetupPackage.SharedNamesComeFromOneHeaderAlone)
