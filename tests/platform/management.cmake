# The management services with state, built into the test platform.
target_sources(test_platform PRIVATE management_state.cc management_users.cc
                                     management_organizations.cc management_projects.cc
                                     management_principals.cc management_admin.cc
                                     management_admin_projects.cc management_admin_users.cc)
