# Protocol module (linkcodec) tests. They link the module's own object with recording
# stand-ins for the runtime's mailbox posts and the serial write, not the gateway core, so
# each test sees exactly what the module posts and writes.

add_executable(linkcodec_test
  ${CMAKE_CURRENT_SOURCE_DIR}/linkcodec_responses.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/linkcodec_classify.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/linkcodec_encoder.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/linkcodec_stubs.c
  $<TARGET_OBJECTS:linkcodec_obj>)
target_include_directories(linkcodec_test PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(linkcodec_test PRIVATE GTest::gtest GTest::gtest_main)
target_compile_definitions(linkcodec_test PRIVATE VESK_TEST_DATA="${VESK_TEST_DATA}")
gtest_discover_tests(linkcodec_test WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                     PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)

# The relocatable object as shipped, linked by the C compiler into a C program.
set_source_files_properties(${CMAKE_BINARY_DIR}/linkcodec.o PROPERTIES
                            EXTERNAL_OBJECT TRUE GENERATED TRUE)
add_executable(linkcodec_link
  ${CMAKE_CURRENT_SOURCE_DIR}/linkcodec_link.c
  ${CMAKE_CURRENT_SOURCE_DIR}/linkcodec_stubs.c
  ${CMAKE_BINARY_DIR}/linkcodec.o)
add_dependencies(linkcodec_link linkcodec)
target_include_directories(linkcodec_link PRIVATE ${CMAKE_SOURCE_DIR}/src)
set_target_properties(linkcodec_link PROPERTIES LINKER_LANGUAGE C)
add_test(NAME linkcodec_link COMMAND linkcodec_link)
set_tests_properties(linkcodec_link PROPERTIES LABELS unit)

# The names the shipped object defines, and what of the host's it needs.
add_test(NAME linkcodec_symbols
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/linkcodec_symbols.sh ${CMAKE_NM}
                 ${CMAKE_BINARY_DIR}/linkcodec.o)
set_tests_properties(linkcodec_symbols PROPERTIES LABELS unit)
