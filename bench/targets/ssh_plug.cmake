# The plug's rig reuses the session layer's test network (gtest macros).
if(TARGET GTest::gtest)
  kvx_bench(ssh_plug DEPS kvx_sshplug GTest::gtest)
endif()
