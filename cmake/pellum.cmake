# Build settings and helper functions shared by every library of the project.

option(PELLUM_PCH "Compile the system headers once a tree (precompiled headers, below)" ON)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(launcher ${CCACHE_PROGRAM})
  if(PELLUM_PCH)
    # ccache caches a file compiled with a precompiled header only when told
    # that the header's macros and time stamps may be taken as they are: it
    # hashes the precompiled header itself, which covers what it holds.
    set(launcher env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
                 ${CCACHE_PROGRAM})
  endif()
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

# LLVM's linker: the sanitizer tree links some fifty instrumented binaries, and
# lld takes less than half of GNU ld's time for each.
find_program(LLD_PROGRAM ld.lld)
if(LLD_PROGRAM)
  add_link_options(-fuse-ld=lld)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 gates <expected> on the C++20 concepts level that clang
  # implements but does not yet announce.
  add_compile_options(-Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L)
endif()

# Coroutines resume on any worker thread, so no compiled code may carry the
# address of a thread_local across a suspension point. Clang 16 does, from
# -O1 up (a known LLVM fault, fixed only in part by then): inside Asio's
# awaitables a resumed coroutine then takes the recycled frame memory and the
# call stacks of the thread it left, which shows as data races and
# use-after-free of coroutine frames. The probe runs once for each compiler
# and set of flags, and such a build is refused (the ThreadSanitizer tree
# builds with clang 16 at -O0; g++ 12 passes at -O3).
function(pellum_check_coroutine_tls)
  if(CMAKE_CROSSCOMPILING)
    return()
  endif()
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  set(flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}}")
  separate_arguments(flag_list UNIX_COMMAND "${flags}")
  string(MD5 key "${CMAKE_CXX_COMPILER};${CMAKE_CXX_COMPILER_VERSION};${flags}")
  set(result_var PELLUM_COROUTINE_TLS_${key})
  if(DEFINED ${result_var})
    set(run_result ${${result_var}})
  else()
    try_run(run_result compile_result ${CMAKE_BINARY_DIR}/coroutine-tls-probe
            ${PROJECT_SOURCE_DIR}/cmake/coroutine-tls-probe.cpp
            COMPILE_DEFINITIONS ${flag_list}
            CXX_STANDARD 23 CXX_STANDARD_REQUIRED ON
            LINK_LIBRARIES Threads::Threads
            COMPILE_OUTPUT_VARIABLE compile_output RUN_OUTPUT_VARIABLE run_output)
    if(NOT compile_result)
      message(FATAL_ERROR "cmake/coroutine-tls-probe.cpp does not build with ${CMAKE_CXX_COMPILER} ${flags}:\n${compile_output}")
    endif()
    set(${result_var} ${run_result} CACHE INTERNAL "coroutine thread_local probe")
  endif()
  if(NOT run_result EQUAL 0)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} ${CMAKE_CXX_COMPILER_VERSION} with the flags '${flags}' keeps the "
            "address of a thread_local across co_await (cmake/coroutine-tls-probe.cpp): a coroutine resumed on "
            "another worker thread would use the per-thread state of the thread it left. Build with g++, or with "
            "clang at -O0.")
  endif()
endfunction()

if(PELLUM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-fsanitize-ignorelist=${CMAKE_CURRENT_LIST_DIR}/ubsan-ignore.txt)
  endif()
  add_link_options(-fsanitize=address,undefined)
endif()

# The thread checker's tree: the node runs its io_context on a thread a core,
# the API on any of them and the node loop and swarm on strands, so the
# node-process tests run against a ThreadSanitizer build of the program too.
if(PELLUM_TSAN)
  if(PELLUM_SANITIZE OR PELLUM_FUZZ)
    message(FATAL_ERROR "PELLUM_TSAN excludes PELLUM_SANITIZE and PELLUM_FUZZ (ThreadSanitizer and AddressSanitizer do not mix)")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(PELLUM_FUZZ)
  # No vptr check: its runtime probes memory through a pipe, so in a test that
  # uses up every file descriptor on purpose it reports valid objects as bad.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined
                      -fsanitize-ignorelist=${CMAKE_CURRENT_LIST_DIR}/ubsan-ignore.txt)
  add_link_options(-fsanitize=address,undefined)
endif()

# The instrumented binaries are not position-independent: one of them carries
# millions of relative relocations (ASan's descriptors of every global, the
# vtables) that the loader would apply at each start, and ctest starts a
# process for every test case. Linked at a fixed address a test case starts in
# half the time.
if(PELLUM_FUZZ OR PELLUM_SANITIZE)
  add_link_options(-no-pie)
endif()

# libFuzzer's coverage instrumentation goes only where a fuzz target can reach:
# the libraries and the targets themselves, not the unit tests' own files;
# and in those to our own functions, not the system libraries' templates
# (cmake/coverage-ignore.txt says why).
function(pellum_coverage target)
  if(PELLUM_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link
                           -fsanitize-coverage-ignorelist=${PROJECT_SOURCE_DIR}/cmake/coverage-ignore.txt)
  endif()
endfunction()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pellum_check_coroutine_tls()
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
if(PELLUM_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# Warnings are errors in our own code, never in what we include from the system.
# The flow-based memory warnings are off: at -O3 g++ 12 reports false
# overlaps and out-of-bounds copies inside std::string and std::vector
# (GCC bugs 105329, 107852), and mismatched new/delete on every coroutine
# frame of Asio's awaitable (GCC bug 109224). The sanitizer build checks the
# real thing. In a batched build g++ takes every source after the first for a
# header and warns of each type in an unnamed namespace that a function's
# coroutine frame holds; that warning is about headers shared between files,
# which a batch is not.
function(pellum_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
                                -Wno-mismatched-new-delete
                                $<$<BOOL:${PELLUM_UNITY}>:-Wno-subobject-linkage>>)
  # Sanitizer instrumentation makes g++ see uninitialised reads in std::function
  # and std::regex that are not there.
  if(PELLUM_SANITIZE)
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  endif()
endfunction()

# pellum_test_program(TARGET): a program only tests start (a js-libp2p test's
# peer, a flooding tool, a cross-check's encoder), with the project's
# warnings. In a Release tree without benchmarks it is built at -O1: each is
# one file of the swarm's and Asio's templates (the gossipsub peer: 21 s at
# -O3, 13 s at -O1), for peers that wait on the program under test far more
# than they compute; the program and its libraries keep the tree's level. A
# benchmark tree (PELLUM_BENCH) keeps it for them too, as the benchmarks time
# some of these programs.
function(pellum_test_program target)
  pellum_warnings(${target})
  if(NOT PELLUM_BENCH)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
  endif()
endfunction()

# The thread checker's tree checks pellum-node; the peers its tests start
# beside the node (a flooding tool, a hostile yamux or Kademlia peer) are not
# what it checks, and instrumented at -O0 they took 40 of its 500 CPU seconds.
# With PELLUM_TEST_PEERS_FROM set to a Release tree of the same sources
# (make test's build/, built first), such a tree takes them from there.
set(PELLUM_TEST_PEERS_FROM "" CACHE PATH
    "A tree (of the same sources) whose test peer programs this tree's tests start instead of building its own")

# pellum_test_peer(TARGET SOURCES ... LIBS ... [INCLUDES ...]): a program a
# node-process test starts beside the node, built as pellum_test_program, or
# taken from PELLUM_TEST_PEERS_FROM, where it sits at the same path in that
# tree. Either way $<TARGET_FILE:TARGET> names it.
function(pellum_test_peer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(PELLUM_TEST_PEERS_FROM)
    file(RELATIVE_PATH dir ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
    cmake_path(APPEND PELLUM_TEST_PEERS_FROM ${dir} ${name} OUTPUT_VARIABLE program)
    if(NOT EXISTS ${program})
      message(FATAL_ERROR "${program} is not built: build ${PELLUM_TEST_PEERS_FROM} first "
              "(or configure without PELLUM_TEST_PEERS_FROM to build the test peers here)")
    endif()
    add_executable(${name} IMPORTED GLOBAL)
    set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${program})
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  if(ARG_INCLUDES)
    target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
  endif()
  pellum_test_program(${name})
endfunction()

# One test against real peers run by Node.js (label interop): Node.js runs
# tests/interop/<SCRIPT> with ARGS inside a private network namespace (the
# tests/interop/<NAMESPACE> script, netns-run unless told), killed after
# SECONDS when given, and failed by ctest after TIMEOUT.
#
# These tests wait on timers and peers far more than they compute, so make
# test runs more of them at once than there are cores (scripts/test). COST
# (about the seconds the test takes) makes ctest start the longest first: a
# fresh clone has no timings of an earlier run, and a long test started last
# would be the stage's whole tail. PROCESSORS: the share of those slots a
# test takes, for the few that compute all along (floods of connections),
# so that fewer tests run beside them. FLOOD: a test whose own attackers
# keep a core or more busy while it times the honest peers beside them; it
# takes two slots and one of the run's "floods" (a ctest resource, one for
# every three cores in scripts/test), so that floods side by side do not time
# each other's load instead of the program's.
function(pellum_js_interop_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "FLOOD" "SCRIPT;NAMESPACE;SECONDS;TIMEOUT;COST;PROCESSORS" "ARGS")
  if(NOT arg_SCRIPT OR NOT arg_TIMEOUT)
    message(FATAL_ERROR "pellum_js_interop_test(${name}): SCRIPT and TIMEOUT are required")
  endif()
  if(NOT arg_NAMESPACE)
    set(arg_NAMESPACE netns-run)
  endif()
  set(bound "")
  if(arg_SECONDS)
    set(bound timeout ${arg_SECONDS})
  endif()
  set(interop_dir ${PROJECT_SOURCE_DIR}/tests/interop)
  add_test(NAME ${name}
           COMMAND ${interop_dir}/${arg_NAMESPACE} ${bound} ${interop_dir}/node_modules/.bin/node
                   ${interop_dir}/${arg_SCRIPT} ${arg_ARGS})
  set_tests_properties(${name} PROPERTIES LABELS interop TIMEOUT ${arg_TIMEOUT})
  if(arg_COST)
    set_tests_properties(${name} PROPERTIES COST ${arg_COST})
  endif()
  if(arg_FLOOD)
    set_tests_properties(${name} PROPERTIES PROCESSORS 2 RESOURCE_GROUPS "floods:1")
  elseif(arg_PROCESSORS)
    set_tests_properties(${name} PROPERTIES PROCESSORS ${arg_PROCESSORS})
  endif()
endfunction()

# Every test that starts pellum-node carries the label node_process, so that
# the thread checker's tree (PELLUM_TSAN) can run exactly those against its
# instrumented program. A test is handed the program in PELLUM_NODE_BIN: the
# tests of a directory that pass it that way are labelled when the directory
# has been read, whether or not they name the label themselves. A test that
# starts the program some other way names the label itself.
function(pellum_label_node_process_tests)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t ${tests})
    get_test_property(${t} ENVIRONMENT env)
    get_test_property(${t} LABELS labels)
    if(env MATCHES "(^|;)PELLUM_NODE_BIN=" AND NOT "node_process" IN_LIST labels)
      set_property(TEST ${t} APPEND PROPERTY LABELS node_process)
      list(APPEND labels node_process)
    endif()
    # The programs a node-process test is handed the same way (a flooding
    # tool, say) are built with the node in the thread checker's tree.
    if("node_process" IN_LIST labels)
      string(REGEX MATCHALL "\\$<TARGET_FILE:[^>]+>" programs "${env}")
      foreach(p ${programs})
        string(REGEX REPLACE "^\\$<TARGET_FILE:([^>]+)>$" "\\1" p "${p}")
        add_dependencies(node_process_programs ${p})
      endforeach()
    endif()
  endforeach()
endfunction()
# Called by the helpers below: schedules the labelling once a directory.
function(pellum_defer_node_process_labels)
  cmake_language(DEFER GET_CALL_IDS ids)
  if(NOT "pellum_node_process_labels" IN_LIST ids)
    cmake_language(DEFER ID pellum_node_process_labels CALL pellum_label_node_process_tests)
  endif()
endfunction()

# The programs the node-process tests start: the thread checker's tree builds
# this target only. The programs handed to a test in its environment
# ($<TARGET_FILE:X>) are added by themselves; a test that finds a program of
# the tree some other way adds it here (add_dependencies(node_process_programs X)).
if(NOT TARGET node_process_programs)
  add_custom_target(node_process_programs)
endif()

# pellum_private_names(TARGET SOURCES...): notes a target's own sources for the
# check that no two of them define the same file-private name, which a batched
# build (PELLUM_UNITY) would put in one translation unit.
function(pellum_private_names target)
  set(files)
  foreach(s ${ARGN})
    get_filename_component(abs ${s} ABSOLUTE)
    if(abs MATCHES "\\.cpp$" AND abs MATCHES "^${PROJECT_SOURCE_DIR}/")
      list(APPEND files ${abs})
    endif()
  endforeach()
  list(LENGTH files n)
  if(n LESS 2)
    return()
  endif()
  list(JOIN files "\n" content)
  set(list_file ${CMAKE_BINARY_DIR}/private-names/${target}.txt)
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${content}\n" @ONLY)
  set_property(GLOBAL APPEND PROPERTY PELLUM_PRIVATE_NAME_LISTS ${list_file})
endfunction()

# pellum_library(NAME SOURCES ... DEPS ...): a static library with include/ public.
function(pellum_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  pellum_defer_node_process_labels()
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  pellum_warnings(${name})
  pellum_coverage(${name})
  pellum_private_names(${name} ${ARG_SOURCES})
endfunction()

# pellum_test(NAME SOURCES ... DEPS ... [LABELS ...]): a GoogleTest binary registered with ctest.
function(pellum_test name)
  if(NOT PELLUM_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  # Unit tests run in the sanitizer tree and real-peer tests in the Release
  # tree; each tree builds only the binaries it runs.
  if((NOT ARG_LABELS OR ARG_LABELS STREQUAL "unit") AND NOT PELLUM_UNIT_TESTS)
    return()
  endif()
  if(ARG_LABELS AND NOT ARG_LABELS STREQUAL "unit" AND PELLUM_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  pellum_defer_node_process_labels()
  pellum_private_names(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE PELLUM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(ARG_LABELS AND NOT ARG_LABELS STREQUAL "unit")
    pellum_test_program(${name})
  else()
    pellum_warnings(${name})
  endif()
  set(labels unit)
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  endif()
  if(PELLUM_TEST_SHARDS GREATER 0)
    # A few processes a binary, each running its share of the test cases.
    math(EXPR last "${PELLUM_TEST_SHARDS} - 1")
    foreach(index RANGE ${last})
      add_test(NAME ${name}/${index} COMMAND ${name})
      set_tests_properties(${name}/${index} PROPERTIES LABELS "${labels}" TIMEOUT 600
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${PELLUM_TEST_SHARDS};GTEST_SHARD_INDEX=${index}")
    endforeach()
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}" TIMEOUT 300)
  endif()
endfunction()

# pellum_unit_test_cost(BINARY SECONDS): about the seconds the longest of a
# unit-test binary's processes (PELLUM_TEST_SHARDS) takes under the
# sanitizers on two cores. ctest starts the longest first, but a fresh clone
# has no timings of an earlier run: without these it started the Kademlia
# tests' 38 s process half-way through the stage, where with more processes
# than cores it was the stage's tail. Called in the folder that defines the
# binary.
function(pellum_unit_test_cost name seconds)
  if(NOT TARGET ${name} OR NOT PELLUM_TEST_SHARDS GREATER 0)
    return()
  endif()
  math(EXPR last "${PELLUM_TEST_SHARDS} - 1")
  foreach(index RANGE ${last})
    set_tests_properties(${name}/${index} PROPERTIES COST ${seconds})
  endforeach()
endfunction()

# pellum_fuzz(NAME SOURCES ... DEPS ...): a libFuzzer target, built only with PELLUM_FUZZ.
function(pellum_fuzz name)
  if(NOT PELLUM_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  pellum_coverage(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()

# pellum_bench(NAME SOURCES ... DEPS ...): a Google Benchmark binary in build/bench/.
function(pellum_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  pellum_warnings(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# pellum_include_probe(TEST TARGET HEADER ALLOWED): shows the layering of
# LAYERED modules to hold. A probe source compiled with TARGET's own flags
# includes HEADER: ALLOWED, it must compile; otherwise the compiler must
# refuse it as a missing file (and for no other reason). The probe builds on
# demand from the test named layering_TEST, with the tree's own build tool;
# one at a time, as two builds in one tree would share its logs.
function(pellum_include_probe test target header allowed)
  if(NOT PELLUM_TESTS OR NOT PELLUM_UNIT_TESTS OR NOT TARGET ${target})
    return()
  endif()
  set(probe layer_probe_${test})
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/layer-probes/${probe}.cpp
       CONTENT "#include \"${header}\"\n" @ONLY)
  add_library(${probe} OBJECT EXCLUDE_FROM_ALL ${CMAKE_CURRENT_BINARY_DIR}/layer-probes/${probe}.cpp)
  target_link_libraries(${probe} PRIVATE ${target})
  set_target_properties(${probe} PROPERTIES UNITY_BUILD OFF)
  add_test(NAME layering_${test}
           COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${probe})
  if(allowed)
    set_tests_properties(layering_${test} PROPERTIES FAIL_REGULAR_EXPRESSION "error:")
  else()
    string(REPLACE "." "\\." header_re ${header})
    set_tests_properties(layering_${test} PROPERTIES
      PASS_REGULAR_EXPRESSION "${header_re}['\":]* (No such file or directory|file not found)")
  endif()
  set_tests_properties(layering_${test} PROPERTIES LABELS unit TIMEOUT 120 RESOURCE_LOCK build_tree)
endfunction()

# pellum_module(PREFIX NAME DEPS ...): one module of a library split by folder.
#   src/NAME/*.cpp and src/NAME/*.proto   -> static library PREFIX_NAME
#   tests/NAME/*_test.cpp                 -> one GoogleTest binary PREFIX_NAME_tests
#   fuzz/NAME/*_fuzz.cpp                  -> one libFuzzer binary per file
#   bench/NAME/*_bench.cpp                -> one benchmark binary per file
# Public headers live in include/ of the library; a module's private headers
# sit beside its sources. Modules are separate targets so that one module's
# tests build without the others. TEST_DEPS: what the tests, fuzz targets and
# benchmarks link besides the module. LAYERED: the module's folder is on the
# include path only of the module and of what links it (below), so the
# modules' DEPS are the layering and the compiler enforces it. HEADERS (with
# LAYERED): the public headers the module owns, as paths under include/
# ("p2p/swarm.hpp"); the same holds for them, under the names users include.
function(pellum_module prefix name)
  cmake_parse_arguments(ARG "LAYERED" "" "DEPS;TEST_DEPS;HEADERS" ${ARGN})
  set(lib ${prefix}_${name})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/${name}/*.cpp)
  file(GLOB protos CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/${name}/*.proto)
  if(NOT sources AND NOT protos)
    return()
  endif()
  add_library(${lib} STATIC ${sources})
  pellum_defer_node_process_labels()
  pellum_private_names(${lib} ${sources})
  if(ARG_LAYERED)
    # A layered module's headers are reachable only through its own target:
    # its include root holds one entry, src/NAME, so "NAME/file.hpp" resolves
    # for the module itself and for the targets that link it, and for no
    # other. An include of a module that the target does not link (one above
    # it in the order) fails to compile. The entry is a link to the folder,
    # so a header or source added there is seen as before.
    set(root ${CMAKE_BINARY_DIR}/layers/${lib})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/src/${name} ${root}/${name} SYMBOLIC)
    set(public_include ${CMAKE_CURRENT_SOURCE_DIR}/include)
    if(ARG_HEADERS)
      # A library whose include/ every module shares (p2p/) names, module by
      # module, the public headers each one owns: they are linked one by one
      # into a root of the module's own (made afresh, so that a header taken
      # off the list is gone from it), and include/ itself is on no path.
      set(header_root ${CMAKE_BINARY_DIR}/layers/${lib}-headers)
      file(REMOVE_RECURSE ${header_root})
      foreach(h ${ARG_HEADERS})
        if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include/${h})
          message(FATAL_ERROR "${lib}: public header ${h} is not in ${CMAKE_CURRENT_SOURCE_DIR}/include")
        endif()
        get_filename_component(dir ${header_root}/${h} DIRECTORY)
        file(MAKE_DIRECTORY ${dir})
        file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/include/${h} ${header_root}/${h} SYMBOLIC)
      endforeach()
      set(public_include ${header_root})
      set_property(TARGET ${lib} PROPERTY PELLUM_PUBLIC_HEADERS ${ARG_HEADERS})
    endif()
    target_include_directories(${lib} PUBLIC ${public_include} ${root})
    set(private_src)
  else()
    target_include_directories(${lib} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                      PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    set(private_src ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endif()
  target_link_libraries(${lib} PUBLIC ${ARG_DEPS})
  pellum_warnings(${lib})
  pellum_coverage(${lib})
  if(protos)
    find_package(Protobuf REQUIRED)
    target_sources(${lib} PRIVATE ${protos})
    set(gen ${CMAKE_CURRENT_BINARY_DIR}/gen/${name})
    file(MAKE_DIRECTORY ${gen})
    protobuf_generate(TARGET ${lib} LANGUAGE cpp IMPORT_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/src/${name}
                      PROTOC_OUT_DIR ${gen} OUT_VAR generated)
    set_source_files_properties(${generated} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    target_include_directories(${lib} PUBLIC ${gen})
    target_link_libraries(${lib} PUBLIC protobuf::libprotobuf)
    # Generated code is not ours to keep warning-free.
    set_source_files_properties(${gen}/*.pb.cc PROPERTIES COMPILE_OPTIONS "-Wno-error")
  endif()
  set_property(GLOBAL APPEND PROPERTY PELLUM_MODULES ${lib})

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${name}/*_test.cpp)
  if(tests)
    pellum_test(${lib}_tests SOURCES ${tests} DEPS ${lib} ${ARG_TEST_DEPS})
    if(TARGET ${lib}_tests)
      target_include_directories(${lib}_tests PRIVATE ${private_src} ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    endif()
  endif()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}/*_fuzz.cpp)
  foreach(f ${fuzzers})
    get_filename_component(fname ${f} NAME_WE)
    pellum_fuzz(${fname} SOURCES ${f} DEPS ${lib} ${ARG_TEST_DEPS})
    if(TARGET ${fname})
      # A fuzz target may share a test's fixture (tests/NAME/*.hpp).
      target_include_directories(${fname} PRIVATE ${private_src} ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    endif()
  endforeach()
  if(PELLUM_BENCH AND NOT PELLUM_FUZZ AND NOT PELLUM_SANITIZE)
    file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/${name}/*_bench.cpp)
    foreach(b ${benches})
      get_filename_component(bname ${b} NAME_WE)
      pellum_bench(${bname} SOURCES ${b} DEPS ${lib} ${ARG_TEST_DEPS})
      if(private_src)
        target_include_directories(${bname} PRIVATE ${private_src})
      endif()
    endforeach()
  endif()
endfunction()

# Precompiled headers. Profiles of the batched translation units showed the
# system headers (Asio, nlohmann/json, fmt, the standard library, GoogleTest)
# taking 6-12 s of each batch before a line of ours was compiled, in every
# one of the hundred-odd batches of the three trees. Two sets of headers are
# compiled once a tree: the libraries' and programs' set, and the same with
# GoogleTest and GoogleMock for the test binaries (in the sanitizer tree each
# once more with libFuzzer's coverage flags, for the libraries and the fuzz
# targets); every target reuses one of them (REUSE_FROM), so no target pays
# for its own. Only headers from outside the
# project go in: our own headers keep being compiled, and included, by each
# file as before, so the layering probes and the private-names check see the
# same sources. -DPELLUM_PCH=OFF builds without them, which shows whether a
# source includes all the system headers it uses.
set(PELLUM_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstdlib> <cstring> <deque> <expected>
  <filesystem> <fstream> <functional> <limits> <map> <memory> <mutex> <optional> <set> <span>
  <sstream> <string> <string_view> <system_error> <unordered_map> <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/address.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/ip/udp.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/write.hpp>
  <fmt/format.h> <nlohmann/json.hpp>
  # Beast, for clang alone: the node's HTTP, API and route libraries and the
  # tests that talk HTTP to them parse it in every batch (some 7 s each under
  # the sanitizers), and clang reads a precompiled header lazily, so the other
  # batches do not pay for it; g++ loads the whole header into every file.
  $<$<CXX_COMPILER_ID:Clang>:<boost/asio/ssl.hpp$<ANGLE-R>>
  $<$<CXX_COMPILER_ID:Clang>:<boost/beast/core.hpp$<ANGLE-R>>
  $<$<CXX_COMPILER_ID:Clang>:<boost/beast/http.hpp$<ANGLE-R>>
  $<$<CXX_COMPILER_ID:Clang>:<boost/beast/websocket.hpp$<ANGLE-R>>)
set(PELLUM_PCH_TEST_HEADERS ${PELLUM_PCH_HEADERS} <gmock/gmock.h> <gtest/gtest.h>)

# The targets of DIR and of the folders below it.
function(pellum_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${subdirs})
    pellum_targets_below(${d} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The shared header target for one kind of user: NAME with HEADERS, linking
# LIBS for their include paths, with libFuzzer's coverage flags when
# COVERAGE (clang refuses a precompiled header made without the coverage
# instrumentation of the file that uses it, and the other way round).
function(pellum_pch_target name coverage headers libs)
  if(TARGET ${name})
    return()
  endif()
  add_library(${name} STATIC ${PROJECT_BINARY_DIR}/pch/pch.cpp)
  target_link_libraries(${name} PRIVATE ${libs})
  target_precompile_headers(${name} PRIVATE ${headers})
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  pellum_warnings(${name})
  if(coverage)
    pellum_coverage(${name})
  endif()
endfunction()

# Called once at the end of the top-level CMakeLists.txt: every library and
# program of the tree made to reuse the header target of its kind (with or
# without GoogleTest, with or without coverage). The layering probes keep
# compiling alone, as the compiler sees a user of a module.
function(pellum_precompiled_headers top)
  if(NOT PELLUM_PCH)
    return()
  endif()
  pellum_targets_below(${top} targets)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/pch/pch.cpp
       CONTENT "// The translation unit a shared precompiled header is made with.\n")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR t MATCHES "^layer_probe_")
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    get_target_property(options ${t} COMPILE_OPTIONS)
    set(coverage OFF)
    set(suffix "")
    if(options MATCHES "-fsanitize=fuzzer-no-link")
      set(coverage ON)
      set(suffix _coverage)
    endif()
    # A g++ tree without the unit tests (make test's Release tree) has two
    # GoogleTest programs: a header of their own took g++ 22 s to make and
    # saved each of them a few, so there they take the libraries' set.
    set(test_set ON)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT PELLUM_UNIT_TESTS)
      set(test_set OFF)
    endif()
    if(PELLUM_TESTS AND test_set AND "GTest::gtest" IN_LIST libs)
      set(pch pellum_pch_tests${suffix})
      pellum_pch_target(${pch} ${coverage} "${PELLUM_PCH_TEST_HEADERS}"
                        "fmt::fmt;nlohmann_json::nlohmann_json;GTest::gtest;GTest::gmock")
    else()
      set(pch pellum_pch${suffix})
      pellum_pch_target(${pch} ${coverage} "${PELLUM_PCH_HEADERS}" "fmt::fmt;nlohmann_json::nlohmann_json")
    endif()
    target_precompile_headers(${t} REUSE_FROM ${pch})
  endforeach()
endfunction()
