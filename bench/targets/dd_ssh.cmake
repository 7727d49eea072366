# The rig reuses the session layer's test network (gtest macros), also in
# builds without the tests.
if(NOT TARGET GTest::gtest)
  find_package(GTest QUIET)
endif()
if(TARGET GTest::gtest)
  kvx_bench(dd_ssh DEPS kvx_devicedaemon kvx_sim_suite_peer GTest::gtest)
endif()
