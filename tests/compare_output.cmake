# Runs COMMAND (a list) and compares its whole standard output, byte for byte,
# with EXPECTED_FILE and its exit status with EXPECTED_STATUS.
execute_process(
    COMMAND ${COMMAND}
    OUTPUT_VARIABLE actual
    ERROR_VARIABLE errors
    RESULT_VARIABLE status)
file(READ "${EXPECTED_FILE}" expected)
set(problems "")
if(NOT status STREQUAL "${EXPECTED_STATUS}")
    string(APPEND problems "exit status ${status}, expected ${EXPECTED_STATUS}\n")
endif()
if(NOT actual STREQUAL expected)
    string(APPEND problems "standard output differs.\n--- expected\n${expected}--- actual\n${actual}---\n")
endif()
if(problems)
    message(FATAL_ERROR "${COMMAND}\n${problems}standard error:\n${errors}")
endif()
