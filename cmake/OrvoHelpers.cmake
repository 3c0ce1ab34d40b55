# orvo_empty_source(VAR): a source file with nothing in it, written into the
# build tree, for a library whose folder has no file yet. Production targets
# compile nothing from tests/.
function(orvo_empty_source var)
  set(file ${PROJECT_BINARY_DIR}/generated/orvo_empty.cpp)
  if(NOT EXISTS ${file})
    file(WRITE ${file} "// A library whose folder has no source file yet.\n")
  endif()
  set(${var} ${file} PARENT_SCOPE)
endfunction()

# orvo_core_library(NAME [SOURCES ...] [EXCLUDE ...] [DEPS ...]): a static
# library from every .cpp in one source folder (or from the SOURCES given, file
# names in that folder), less the EXCLUDE ones, with the project's include
# roots. New files need no CMake edit.
function(orvo_core_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;EXCLUDE;DEPS" ${ARGN})
  if(ARG_SOURCES)
    list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE sources)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  if(NOT sources)
    # a folder whose first file has not landed yet still gives a library
    orvo_empty_source(sources)
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# orvo_test(NAME SOURCES... [LIBS ...] [ENV ...] [LABELS ...]): one GoogleTest program,
# its cases registered one by one with CTest.
function(orvo_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests
                                             ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock_main GTest::gtest Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # An empty value would leave its keyword without one and swallow the next
  # keyword (ENVIRONMENT would take "LABELS" as its value), so only given ones go in.
  # Several values of one property must reach the discovered tests as one
  # list: unescaped, only the first value was kept and the rest were taken
  # for property names. The separator passes through four expansions on its
  # way (this call, gtest_discover_tests, the post-build command line and the
  # discovery script), each taking one level of escapes: hence its length.
  set(separator "\\\\\\\\\\\\\\\\\;")
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_ENV)
    string(REPLACE ";" "${separator}" env "${ARG_ENV}")
    list(APPEND properties ENVIRONMENT "${env}")
  endif()
  if(ARG_LABELS)
    string(REPLACE ";" "${separator}" labels "${ARG_LABELS}")
    list(APPEND properties LABELS "${labels}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()
