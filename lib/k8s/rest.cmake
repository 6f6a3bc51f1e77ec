# The REST client of the object model: requests, status errors, streams, watches, typed
# resource clients and the standard client set, over the program's HTTP client.
find_package(OpenSSL REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_sources(k8s PRIVATE context.cc status.cc options.cc ratelimit.cc transport.cc rest.cc
                           linescanner.cc watch.cc resource.cc core.cc clientset.cc)
target_link_libraries(k8s PUBLIC http OpenSSL::Crypto)
tovra_test(k8s_rest_test
  SOURCES rest_test.cc status_test.cc
  DEPS k8s PkgConfig::HTTPLIB)
