# Helpers that keep component CMakeLists.txt files to a few lines.

set(TARVO_WARNINGS -Wall -Wextra -Wpedantic)
if(TARVO_WERROR)
  list(APPEND TARVO_WARNINGS -Werror)
  # g++ 12 at -O3 takes a literal prepended to a temporary string ("x" + std::to_string(i))
  # for an overlapping copy inside the standard library (fixed in g++ 13); that warning is
  # shown but does not stop the build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND TARVO_WARNINGS -Wno-error=restrict)
  endif()
endif()

if(TARVO_SANITIZE)
  string(REPLACE "," ";" _tarvo_san_list "${TARVO_SANITIZE}")
  add_compile_options(-fsanitize=${TARVO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TARVO_SANITIZE})
  add_compile_definitions(TARVO_SANITIZED=1)
endif()

# In fuzz builds every library carries coverage instrumentation, so libFuzzer
# sees the code under test and not only the harness.
if(TARVO_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Build identity: version and commit are fixed when the build is configured.
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE TARVO_GIT_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT TARVO_GIT_COMMIT)
  set(TARVO_GIT_COMMIT "0000000000000000000000000000000000000000")
endif()

# Adds every directory below DIR that holds a CMakeLists.txt, shallowest first.
function(tarvo_add_subdirs dir)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}
    ${CMAKE_SOURCE_DIR}/${dir}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l IN LISTS lists)
    get_filename_component(d ${l} DIRECTORY)
    if(NOT d MATCHES "node_modules")
      add_subdirectory(${CMAKE_SOURCE_DIR}/${d} ${CMAKE_BINARY_DIR}/${d})
    endif()
  endforeach()
endfunction()

# tarvo_component(NAME name [DEPS target...])
# A static library tarvo_<name> from the .cpp files of the current directory.
function(tarvo_component)
  cmake_parse_arguments(C "" "NAME" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(t tarvo_${C_NAME})
  if(srcs)
    add_library(${t} STATIC ${srcs})
    target_include_directories(${t} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/include)
    target_compile_options(${t} PRIVATE ${TARVO_WARNINGS} -fvisibility=hidden)
    target_link_libraries(${t} PUBLIC ${C_DEPS} Threads::Threads)
  else()
    add_library(${t} INTERFACE)
    target_include_directories(${t} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/include)
    target_link_libraries(${t} INTERFACE ${C_DEPS} Threads::Threads)
  endif()
  set_property(GLOBAL APPEND PROPERTY TARVO_COMPONENTS ${t})
endfunction()

# tarvo_test(NAME name [DEPS target...] [LABELS label...])
# One test program test_<name> from the *_test.cpp files of the current directory.
function(tarvo_test)
  cmake_parse_arguments(T "" "NAME" "DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(t test_${T_NAME})
  add_executable(${t} ${srcs})
  target_compile_options(${t} PRIVATE ${TARVO_WARNINGS})
  target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${t} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${t} PRIVATE
    TARVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TARVO_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures"
    TARVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${t} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
endfunction()

# tarvo_bench(NAME name [DEPS target...]): bench_<name> from the .cpp files here.
function(tarvo_bench)
  cmake_parse_arguments(B "" "NAME" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(t bench_${B_NAME})
  add_executable(${t} ${srcs})
  target_compile_options(${t} PRIVATE ${TARVO_WARNINGS})
  target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${t} PRIVATE ${B_DEPS} benchmark::benchmark)
  target_compile_definitions(${t} PRIVATE
    TARVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TARVO_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures")
endfunction()

# tarvo_fuzz(NAME name SOURCE file [DEPS target...]): a libFuzzer target fuzz_<name>.
function(tarvo_fuzz)
  cmake_parse_arguments(F "" "NAME;SOURCE" "DEPS" ${ARGN})
  set(t fuzz_${F_NAME})
  add_executable(${t} ${F_SOURCE})
  target_compile_options(${t} PRIVATE ${TARVO_WARNINGS} -fsanitize=fuzzer)
  target_link_options(${t} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${t} PRIVATE ${F_DEPS})
  set_property(GLOBAL APPEND PROPERTY TARVO_FUZZERS ${t})
endfunction()

# Every component, in one link group so that the order of static libraries never matters.
function(tarvo_link_all target)
  get_property(comps GLOBAL PROPERTY TARVO_COMPONENTS)
  set(static)
  foreach(c IN LISTS comps)
    get_target_property(type ${c} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND static ${c})
    else()
      target_link_libraries(${target} PRIVATE ${c})
    endif()
  endforeach()
  if(static)
    target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,${static}>")
  endif()
endfunction()
