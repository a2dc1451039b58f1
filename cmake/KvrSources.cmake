# kvr_sources(<out-var> <dir> [RECURSE]) collects the .cpp/.c files of a component
# folder, so adding a source file never means editing a shared list.
function(kvr_sources out dir)
  if("RECURSE" IN_LIST ARGN)
    file(GLOB_RECURSE _s CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c ${dir}/*.cc)
  else()
    file(GLOB _s CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c ${dir}/*.cc)
  endif()
  list(SORT _s)
  set(${out} ${_s} PARENT_SCOPE)
endfunction()

# kvr_gtest(<name> SOURCES ... LIBS ...) builds one GoogleTest executable and
# registers its cases with ctest.
function(kvr_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# kvr_add_groups() adds every sub-folder of the current folder that has a
# CMakeLists.txt, in name order, so a new group needs no edit of its parent.
function(kvr_add_groups)
  file(GLOB _groups LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _groups)
  foreach(_g IN LISTS _groups)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_g} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_g}/CMakeLists.txt)
      add_subdirectory(${_g})
    endif()
  endforeach()
endfunction()
