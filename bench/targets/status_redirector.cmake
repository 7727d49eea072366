# The rig reuses the status redirector's test store and the session layer's
# test network (gtest macros), also in a build without tests.
if(NOT TARGET GTest::gtest)
  find_package(GTest QUIET)
endif()
if(TARGET GTest::gtest)
  kvx_bench(status_redirector DEPS kvx_statusredirector kvx_sim_suite_peer GTest::gtest)
endif()
