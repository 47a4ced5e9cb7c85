# Helpers shared by every folder's CMakeLists.txt.

# The headers nearly every test source includes (GoogleTest alone is half of
# a small test's compile time), compiled once into a precompiled header that
# every test target reuses: one for the test programs and one for the
# position-independent fixture objects (the two may not share one). gcc's
# precompiled headers lose the system-header mark of the standard headers, so
# the false array-bounds, overflow and overread warnings its optimiser finds in
# inlined std::string code are reported there; in test code (gcc only) those
# three warnings are off. The sanitizers' build still checks every bound at run
# time.
set(KW_TEST_PCH_HEADERS
  <gtest/gtest.h>
  <algorithm> <cstdint> <cstdlib> <cstring> <filesystem> <fstream> <functional>
  <map> <memory> <random> <set> <sstream> <string> <vector>)

function(kw_test_pch_warnings name)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-array-bounds -Wno-stringop-overflow
                           -Wno-stringop-overread)
  endif()
endfunction()

# kw_test_shared_headers(<target>): <target> (a test program or a fixture
# object library) reuses the precompiled test headers.
function(kw_test_shared_headers name)
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(host kwtest_headers)
  else()
    set(host kwtest_headers_pic)
  endif()
  if(NOT TARGET ${host})
    if(type STREQUAL "EXECUTABLE")
      add_executable(${host} ${PROJECT_SOURCE_DIR}/tests/support/shared_headers.cpp)
      target_link_libraries(${host} PRIVATE GTest::gtest_main)
    else()
      add_library(${host} OBJECT ${PROJECT_SOURCE_DIR}/tests/support/shared_headers.cpp)
    endif()
    target_link_libraries(${host} PRIVATE GTest::gtest Threads::Threads)
    target_include_directories(${host} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_definitions(${host} PRIVATE KW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    target_precompile_headers(${host} PRIVATE ${KW_TEST_PCH_HEADERS})
    kw_test_pch_warnings(${host})
  endif()
  target_precompile_headers(${name} REUSE_FROM ${host})
  kw_test_pch_warnings(${name})
endfunction()

# Test programs are unity builds: their sources are compiled in batches of
# KW_TEST_UNITY_BATCH, one translation unit each, so the headers every test
# source includes (GoogleTest, the standard library, the engine's) are parsed
# and their templates instantiated once per batch rather than once per file.
# 0 or 1 compiles each source alone. A source that cannot share a translation
# unit with others (a name of its own anonymous namespace that another source
# of the program defines too) sets SKIP_UNITY_BUILD_INCLUSION, or the
# program's CMakeLists.txt groups its sources itself (UNITY_BUILD_MODE GROUP).
set(KW_TEST_UNITY_BATCH 8 CACHE STRING "Sources per translation unit of a test program")

# kw_add_test(<name> SOURCES <files...> LIBS <targets...> [OWN_HEADERS])
# A GoogleTest executable whose cases are registered with CTest one by one.
# LIBS may name fixture object libraries (kw_add_test_objects). OWN_HEADERS
# leaves out the precompiled test headers, for a test whose sources must
# show that a header compiles on its own.
function(kw_add_test name)
  cmake_parse_arguments(ARG "OWN_HEADERS" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(NOT TARGET kwtest_malloc_reuse)
    add_library(kwtest_malloc_reuse OBJECT ${PROJECT_SOURCE_DIR}/tests/support/malloc_reuse.cpp)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kwtest_malloc_reuse
                        GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE KW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(NOT ARG_OWN_HEADERS)
    kw_test_shared_headers(${name})
  endif()
  if(KW_TEST_UNITY_BATCH GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${KW_TEST_UNITY_BATCH})
    # gcc takes each source of a batch for a header and warns of a test
    # fixture in an anonymous namespace, a warning meant for headers only.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  kw_long_tests_start_first()
endfunction()

# kw_add_test_objects(<name> SOURCES <files...> LIBS <targets...>)
# Fixture sources that several test programs share, compiled once as an
# object library (each program names it in its LIBS and links all of its
# objects, as if it listed the sources itself).
function(kw_add_test_objects name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} OBJECT ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} GTest::gtest Threads::Threads)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE KW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  kw_test_shared_headers(${name})
endfunction()

# The tests that run longest (some 15 seconds or more on one core in some
# build), by their CTest name, the longest first. CTest starts tests of
# higher COST first (here in the order of the list), so on a machine of few
# cores the run does not end waiting for one of them that started last.
# CTest learns the times of a build dir after its first run; this list
# serves that first run (a fresh clone, CI). A name that is not a test of
# this build is passed over.
set(KW_LONG_TESTS
  NtfsLinksCrash.ReplaceAndDeletesCutAtEveryWrite
  LargeFat32.SixteenGiBVolumeFromMkfsTakesWhatItsLimitsOffer
  PartStoreForgedChunks.AChunkWhoseBlocksDoNotAddUpGivesNoShiftedByte
  fuzz_replay_fuzz_legacy_image
  NtfsLinksRandomOps.CreatesReplacesGrowsAndDeletesAgainstAModel
  HiddenWrites.TheLeftoverOfACutRestoreGoesAloneOnNtfs
  HiddenWrites.RestoresCutAtEveryWriteLeaveTheOldFileOrTheNew
  FatResizeCuts.Fat16ToFat32CutAtAnyWrite
  Changes/FatRelayoutCuts.CutAtAnyWrite/fat32_smaller
  KwfsImage.EachMissingFileOfASixteenMegabyteSetFailsOnlyWhatReachesIt
  AlignShift.AShiftCutAtAnyWriteIsCompletedByTheNextRun
  FatResize.GrowPastTheFatsCutAtAnyWrite
  Kinds/FatNewClusters.EveryCutLeavesOldOrNewAndNothingForTheChecker/fat32
  NwPartResize.EverySizeAMirrorPrimaryOffersIsMadeOnBothMembers
  Kinds/FatNewClusters.EveryCutLeavesOldOrNewAndNothingForTheChecker/fat16
  Kinds/FatNewClusters.EveryCutLeavesOldOrNewAndNothingForTheChecker/fat16AgedHidden
  NtfsTimes.TimesCutAtEveryWriteAreOldOrNew
  ContainerKill.WriterKilledAtEveryChangeOfAnAppend
  NtfsFragmentedGrowthCrash.AListMovingIntoClustersCutAtEveryWrite
  Kinds/FatNewClusters.EveryCutLeavesOldOrNewAndNothingForTheChecker/fat12
  FatGrowStale.ARolledBackGrowsJournalIsNeverReplayedOverAChangedVolume
  Kinds/FatNewClusters.EveryCutLeavesOldOrNewAndNothingForTheChecker/fat32OneFatAged
  NtfsReplace.ALongNameTakenInPlaceCutAnywhereIsOldOrNew
  FatResizeCuts.Fat32ShrinkCutAtAnyWrite
  HpfsChange.ACutAtAnyWriteLeavesTheOldOrTheNewVolume
  FatMoveRecovery.ACutBadSectorPreparationOnOneFatKeepsEveryFile
  NtfsRenameCrash.RenamesCutAtEveryWriteKeepEveryFile
  Changes/FatRelayoutCuts.CutAtAnyWrite/fat16_smaller
  app_listing_test
  FatRelayout.NearlyFullVolumesTakeEveryOfferedClusterSize
  FatResize.NearlyFullVolumesReachEveryOfferedSize
  FatResizeCuts.Fat32ToFat16CutAtAnyWrite
  NwPartResize.EveryEndKeptSizeTheLimitsOfferIsMade
  PartStoreRestore.ThePartitionComesOutTheSameOnAnyThreadCount
  ContainerPowerLoss.DamageInTheUncommittedTailCostsNothingCommitted
  FatMoveFaults.ACutMoveIsCompletedAtTheNextScan
  FatMoveRecovery.ACutAtTheKindsLimitGivesTheTypeBack
  NtfsRandomOps.CreatesWritesCutsRenamesAndDeletesAgainstAMirror
  FatRootOps.CutRootChainCompactionLeavesEveryEntryOnce
  NtfsImage.TheTreeVolumeListsTheSameOutOfAnImage
  Volumes/FatAlignCuts.CutAtAnyWriteIsCompletedAtTheNextScan/fat32
  Layouts/FatRewrite.CutAtAnyWriteLeavesOneWholeVolume/same32
  NtfsBackslashNames.ListedButNeverReachedNorAnotherFileInItsPlace
  ContainerSafety.FailedCloseOfAnAppendLeavesTheSetAsItWas
  Changes/FatRelayoutCuts.CutAtAnyWrite/fat12_smaller_shrunk
  FatResizeCuts.LargerClustersCutAtAnyWrite
  Layouts/FatRewrite.CutAtAnyWriteLeavesOneWholeVolume/fat16to32
  NtfsFolders.AFolderWhoseIndexHasSeveralLevels
  NwPartResize.ACutInAnEndKeptMoveOnceLeftOutLosesNothing
  FatRecoveryJournal.ForgedHeadersAreLeftWithTheVolumeAsItWas
  FatResize.FullVolumeOffTheGridWritesNothingItCannotFinish
  ContainerWriteThreads.SameSetForOneTwoAndEightThreads
  Changes/FatRelayoutCuts.CutAtAnyWrite/fat16_smaller_grown
  NtfsMirror.MftGrowthCutAtEveryWritePassesAsItStands
  Kinds/FatCrashOrder.APutCutAtEveryWriteLeavesOldOrNewAndNothingElseLost/fat32_over_smaller
  FatMoveRecovery.ACutBadSectorPreparationOnFat32KeepsEveryFile
  ContainerReplay.EveryCrashStateOfARecordedAppendKeepsTheCommittedSet
  app_hidden_parts_test
  AutoFixTest.NothingIsWrittenWithoutYes
  HiddenWrites.RandomRestoresAndDeletesAgainstAModel
  Volumes/FatAlignCuts.CutAtAnyWriteIsCompletedAtTheNextScan/fat32OneFat
  FatMoveFaults.CutAtAnyWriteKeepsEveryFile
  NwPartResize.MirrorMembersFollowTheirPrimary
  NtfsSystemFiles.ChangesAreRefusedBeforeAnyWrite
  Volumes/FatAlignCuts.CutAtAnyWriteIsCompletedAtTheNextScan/fat12
  Changes/OneFat.CutAtAnyWriteIsOldOrNewAtTheNextScan/Fat32GrowPastTheFats
  FatResizeCuts.SmallerClustersCutAtAnyWrite
  ChangeFileTest.AFileTornBeforeItsHeaderWasWholeIsRebuiltByTheNextSave
  ChangeFileTest.AForeignOrDamagedFileIsRefusedAndThePartitionsDecodeWithoutIt
  LegacyAccessTest.EverySectorReadsAsTheRawVolumeInEveryKindOfData
  FatRelayout.LargeFat32TakesTheLowestOfferedSizes
  Kinds/FatNewClusters.EveryCutLeavesOldOrNewAndNothingForTheChecker/fat12Aged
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
    set(cost 100000)
    foreach(t ${KW_LONG_TESTS})
      string(APPEND lines "set_tests_properties([=[${t}]=] PROPERTIES COST ${cost})\n")
      math(EXPR cost "${cost} - 100")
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
