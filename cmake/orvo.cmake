# orvo_package(NAME SOURCES ... DEPS ...) makes the static library orvo_NAME.
# DEPS names exactly what the package uses: other orvo_ packages or imported targets.
function(orvo_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(orvo_${name} STATIC ${P_SOURCES})
  target_include_directories(orvo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(orvo_${name} PUBLIC ${P_DEPS})
endfunction()

# orvo_unity(TARGET BATCH) compiles TARGET's sources BATCH at a time in one translation unit when
# ORVO_UNITY is on. A source whose file-local names cannot share a unit carries
# SKIP_UNITY_BUILD_INCLUSION.
function(orvo_unity target batch)
  if(ORVO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    # GCC takes a class in an anonymous namespace of an included file for one shared between
    # units; in a merged unit each source is an included file, yet still alone in its unit.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Test sources are thin glue around the packages they drive: optimising them buys no test time
# and cost more than half of the whole build, so they compile at -Og (the packages keep -O2).
function(orvo_test_compile_options target)
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Og>)
endfunction()

# Tests that keep more than one core busy (real encodes and analyses, the whole program with its
# children, a browser) count as this many processors, so that `ctest -jN` never runs more of them
# side by side than the cores can carry.
set(ORVO_HEAVY_TEST_PROCESSORS 2)

# Test files are mostly gmock and fixture headers, so a test binary compiles in batches this large.
set(ORVO_TEST_UNITY_BATCH 16)

# orvo_test(NAME [HEAVY] SOURCES ... DEPS ...) makes one GoogleTest binary registered with CTest.
# The tests find generated media tools and fixtures through ORVO_SOURCE_DIR. Each test carries
# its folder's package as a label (ctest -L main runs tests/main's binaries), and the target
# tests_<package> builds that folder's binaries. HEAVY gives each of its tests the processors
# above.
function(orvo_test name)
  cmake_parse_arguments(T "HEAVY" "" "SOURCES;DEPS" ${ARGN})
  set(processors 1)
  if(T_HEAVY)
    set(processors ${ORVO_HEAVY_TEST_PROCESSORS})
  endif()
  add_executable(test_${name} ${T_SOURCES})
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    ORVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ORVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  orvo_test_compile_options(test_${name})
  orvo_unity(test_${name} ${ORVO_TEST_UNITY_BATCH})
  get_filename_component(package ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  # A parameterised test is named by its generator alone, without the value gtest prints after it.
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300 LABELS ${package}
                       PROCESSORS ${processors})
  if(NOT TARGET tests_${package})
    add_custom_target(tests_${package})
  endif()
  add_dependencies(tests_${package} test_${name})
endfunction()
