# The tests of a sanitized build run with the sanitizers' settings and the suppressions of
# tests/Sanitizers: CTest sets them in its own environment before it starts a test, so every
# test and every program a test starts (the service, the console, the probes) inherits them.
# Settings already in the caller's environment come last and so win.
set(qv_suppressions ${PROJECT_SOURCE_DIR}/tests/Sanitizers)
if(QV_SANITIZE)
  set(qv_sanitizer_settings
      "LSAN_OPTIONS" "suppressions=${qv_suppressions}/lsan.supp:print_suppressions=0"
      "UBSAN_OPTIONS" "print_stacktrace=1")
  # A report ends the program that made it, which fails a test program by its exit code;
  # a program the test started (the service, the console) may end unwatched, so a report
  # in a test's output fails the test too. The tests' registrations add these properties.
  set(QV_SANITIZER_TEST_PROPERTIES FAIL_REGULAR_EXPRESSION "ERROR: (Address|Leak)Sanitizer|: runtime error: ")
elseif(QV_TSAN)
  set(qv_sanitizer_settings
      "TSAN_OPTIONS" "suppressions=${qv_suppressions}/tsan.supp:second_deadlock_stack=1")
endif()

set(qv_environment_script "")
while(qv_sanitizer_settings)
  list(POP_FRONT qv_sanitizer_settings qv_name qv_value)
  string(APPEND qv_environment_script
         "if(DEFINED ENV{${qv_name}})\n"
         "  set(ENV{${qv_name}} \"${qv_value}:\$ENV{${qv_name}}\")\n"
         "else()\n"
         "  set(ENV{${qv_name}} \"${qv_value}\")\n"
         "endif()\n")
endwhile()
file(WRITE ${PROJECT_BINARY_DIR}/SanitizerTestEnvironment.cmake "${qv_environment_script}")
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
             ${PROJECT_BINARY_DIR}/SanitizerTestEnvironment.cmake)
