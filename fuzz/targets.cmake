# The fuzz targets and what each links besides tarnwick-core. The libFuzzer
# build (fuzz/) and the replay of their inputs in the tests (tests/fuzzreplay/)
# both build them from here.
set(TARNWICK_FUZZ_TARGETS fuzz_updateinfo fuzz_packagefilename fuzz_entryname fuzz_package fuzz_signature fuzz_delta fuzz_inflate)

function(tarnwick_add_fuzz_executable executable target)
    add_executable(${executable} ${PROJECT_SOURCE_DIR}/fuzz/${target}.cpp ${PROJECT_SOURCE_DIR}/fuzz/fuzzcheck.h)
    target_link_libraries(${executable} PRIVATE tarnwick-core)
    if(target STREQUAL "fuzz_package")
        target_link_libraries(${executable} PRIVATE QuaZip::QuaZip testhelpers)
    elseif(target STREQUAL "fuzz_inflate")
        target_link_libraries(${executable} PRIVATE ZLIB::ZLIB testhelpers)
    elseif(target STREQUAL "fuzz_signature")
        target_link_libraries(${executable} PRIVATE PkgConfig::sodium)
    endif()
endfunction()

# The seed corpora are made by code, with the same zip fixtures as the tests.
function(tarnwick_add_fuzz_seeds executable)
    add_executable(${executable} ${PROJECT_SOURCE_DIR}/fuzz/fuzz_seeds.cpp)
    target_link_libraries(${executable} PRIVATE testsupport Qt5::Core)
endfunction()
