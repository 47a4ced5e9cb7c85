# Helpers shared by every folder's CMakeLists.txt.

# kw_add_test(<name> SOURCES <files...> LIBS <targets...>)
# A GoogleTest executable whose cases are registered with CTest one by one.
function(kw_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(NOT TARGET kwtest_malloc_reuse)
    add_library(kwtest_malloc_reuse OBJECT ${PROJECT_SOURCE_DIR}/tests/support/malloc_reuse.cpp)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kwtest_malloc_reuse
                        GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE KW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  kw_long_tests_start_first()
endfunction()

# The tests that run longest (a minute or more on one core in some build),
# by their CTest name. CTest starts tests of higher COST first, so on a
# machine of few cores the run does not end waiting for one of them that
# started last. CTest learns the times of a build dir after its first run;
# this list serves that first run (a fresh clone, CI). A name that is not a
# test of this build is passed over.
set(KW_LONG_TESTS
  LargeFat32.SixteenGiBVolumeFromMkfsTakesWhatItsLimitsOffer
  FatMoveFaults.ACutMoveIsCompletedAtTheNextScan
  NtfsLinksRandomOps.CreatesReplacesGrowsAndDeletesAgainstAModel
  HiddenWrites.TheLeftoverOfACutRestoreGoesAloneOnNtfs
  HiddenWrites.RestoresCutAtEveryWriteLeaveTheOldFileOrTheNew
  NtfsImage.TheTreeVolumeListsTheSameOutOfAnImage
  FatResizeCuts.Fat32ToFat16CutAtAnyWrite
  NtfsLinksCrash.ReplaceAndDeletesCutAtEveryWrite
  ChangeFileTest.AFileTornBeforeItsHeaderWasWholeIsRebuiltByTheNextSave
  ChangeFileTest.AForeignOrDamagedFileIsRefusedAndThePartitionsDecodeWithoutIt
  LegacyAccessTest.EverySectorReadsAsTheRawVolumeInEveryKindOfData
  FatResizeCuts.Fat32ShrinkCutAtAnyWrite
  FatResize.GrowPastTheFatsCutAtAnyWrite
  ContainerKill.WriterKilledAtEveryChangeOfAnAppend
  ContainerWriteThreads.SameSetForOneTwoAndEightThreads
  fuzz_replay_fuzz_legacy_image
  CACHE INTERNAL "")

# kw_long_tests_start_first(): gives the tests of KW_LONG_TESTS that the
# current folder defines a high COST. The tests gtest_discover_tests finds
# are added by a script CTest reads, so the costs come in a script read after
# it: each call moves that script to the end of the folder's list.
function(kw_long_tests_start_first)
  set(script ${PROJECT_BINARY_DIR}/long_tests_start_first.cmake)
  get_property(written GLOBAL PROPERTY KW_LONG_TESTS_WRITTEN)
  if(NOT written)
    set_property(GLOBAL PROPERTY KW_LONG_TESTS_WRITTEN TRUE)
    set(lines "# Written by kw_long_tests_start_first() (cmake/KwHelpers.cmake).\n")
    foreach(t ${KW_LONG_TESTS})
      string(APPEND lines "set_tests_properties([=[${t}]=] PROPERTIES COST 100000)\n")
    endforeach()
    file(WRITE ${script} "${lines}")
  endif()
  get_property(files DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  list(REMOVE_ITEM files ${script})
  list(APPEND files ${script})
  set_property(DIRECTORY PROPERTY TEST_INCLUDE_FILES ${files})
endfunction()

# kw_add_fuzzer(<name> SOURCES <files...> LIBS <targets...>)
# A libFuzzer target, built only with KW_FUZZ. Its seed corpus lives in
# tests/fuzz/corpus/<name>/ and is replayed (not fuzzed) as a CTest test.
function(kw_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KW_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
  add_test(NAME fuzz_replay_${name}
           COMMAND ${name} -runs=0 -rss_limit_mb=4096 ${corpus})
  if(fuzz_replay_${name} IN_LIST KW_LONG_TESTS)
    set_tests_properties(fuzz_replay_${name} PROPERTIES COST 100000)
  endif()
endfunction()

# kw_add_bench(<name> SOURCES <files...> LIBS <targets...>)
# A Google Benchmark executable; never part of the test run.
function(kw_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KW_BUILD_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# kw_subdirs(<out-var>): the immediate sub-folders of the current source folder
# that have a CMakeLists.txt, sorted.
function(kw_subdirs out)
  file(GLOB entries LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT entries)
  set(dirs "")
  foreach(e ${entries})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${e} AND
       EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${e}/CMakeLists.txt)
      list(APPEND dirs ${e})
    endif()
  endforeach()
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()

# kw_add_all_subdirs(): add every sub-folder that has a CMakeLists.txt.
macro(kw_add_all_subdirs)
  kw_subdirs(_kw_dirs)
  foreach(_kw_dir ${_kw_dirs})
    add_subdirectory(${_kw_dir})
  endforeach()
endmacro()
