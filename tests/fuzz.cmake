# Fuzz targets (libFuzzer, tests/fuzz/), built when the compiler is clang: tools/fuzz
# configures a clang build of its own (build-fuzz) and runs one. Each target compiles the
# gateway sources it drives itself, so that they carry the fuzzer's coverage and the
# address and undefined-behaviour checks. fuzz_seeds writes the seed corpora from
# tests/data.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(VESK_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  set(VESK_FUZZ_DIR ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)

  function(vesk_fuzz_target name)
    add_executable(${name} ${ARGN})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src
                                               ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${VESK_FUZZ_FLAGS})
    target_link_options(${name} PRIVATE ${VESK_FUZZ_FLAGS})
  endfunction()

  vesk_fuzz_target(fuzz_framing ${VESK_FUZZ_DIR}/fuzz_framing.cpp
                   ${CMAKE_SOURCE_DIR}/src/ble/line_framer.cpp
                   ${CMAKE_SOURCE_DIR}/src/comm/buffer_queue.cpp
                   ${CMAKE_SOURCE_DIR}/src/comm/config_report.cpp
                   ${CMAKE_SOURCE_DIR}/src/comm/log.cpp
                   ${CMAKE_SOURCE_DIR}/src/comm/stats.cpp
                   ${CMAKE_SOURCE_DIR}/src/comm/wall_clock.cpp)
  vesk_fuzz_target(fuzz_dispatch ${VESK_FUZZ_DIR}/fuzz_dispatch.cpp
                   ${VESK_LINKCODEC_SOURCES}
                   ${CMAKE_CURRENT_SOURCE_DIR}/linkcodec_stubs.c)
  vesk_fuzz_target(fuzz_config ${VESK_FUZZ_DIR}/fuzz_config.cpp
                   ${CMAKE_SOURCE_DIR}/src/config/user_config.cpp)

  add_executable(fuzz_seeds ${VESK_FUZZ_DIR}/fuzz_seeds.cpp)
  target_include_directories(fuzz_seeds PRIVATE ${CMAKE_SOURCE_DIR}/tools)
  add_custom_target(fuzz DEPENDS fuzz_framing fuzz_dispatch fuzz_config fuzz_seeds)
endif()
