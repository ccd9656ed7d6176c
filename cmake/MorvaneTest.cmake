# morvane_add_test(tst_<subject>.cpp LINK <libraries> [NEEDS <targets>] [RUN_WITH <script>])
# One test executable linking only the libraries it tests (and Qt Test); NEEDS names
# programs it starts (the stand-in, the tool), so that they are built first; RUN_WITH
# a script that sets up the test's surroundings and then runs the command it is given.
function(morvane_add_test source)
  cmake_parse_arguments(arg "" "RUN_WITH" "LINK;NEEDS" ${ARGN})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${arg_LINK} Qt6::Test)
  if(arg_RUN_WITH)
    add_test(NAME ${name} COMMAND ${arg_RUN_WITH} $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  # Each test gets its own, empty settings and state folders: the user's morvane.ini and
  # whatever another run writes never reach a test.
  set(home ${CMAKE_BINARY_DIR}/test-home/${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 ENVIRONMENT
    "QT_QPA_PLATFORM=offscreen;XDG_CONFIG_HOME=${home}/config;XDG_STATE_HOME=${home}/state")
  if(arg_NEEDS)
    add_dependencies(${name} ${arg_NEEDS})
  endif()
endfunction()
