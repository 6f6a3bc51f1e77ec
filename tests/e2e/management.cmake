# The built program against the test platform's management services.
tovra_test(e2e_management_test
  SOURCES management_binary_test.cc
  DEPS platform_harness testsupport)
add_dependencies(e2e_management_test tovra)
