# The container engine's API on a Unix socket, built into the test platform.
target_sources(test_platform PRIVATE container_engine.cc)
