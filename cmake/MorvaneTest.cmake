# morvane_add_test(tst_<subject>.cpp LINK <libraries> [NEEDS <targets>] [RUN_WITH <script>]
#                  [SCREEN <WxH>])
# One test executable linking only the libraries it tests (and Qt Test); NEEDS names
# programs it starts (the stand-in, the tool), so that they are built first; RUN_WITH
# a script that sets up the test's surroundings and then runs the command it is given;
# SCREEN the size of the offscreen platform's one screen (tests/data/screens; default
# 1920x1080, where the designed windows fit).
function(morvane_add_test source)
  cmake_parse_arguments(arg "" "RUN_WITH;SCREEN" "LINK;NEEDS" ${ARGN})
  if(NOT arg_SCREEN)
    set(arg_SCREEN 1920x1080)
  endif()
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
    "QT_QPA_PLATFORM=offscreen:configfile=${PROJECT_SOURCE_DIR}/tests/data/screens/${arg_SCREEN}.json;XDG_CONFIG_HOME=${home}/config;XDG_STATE_HOME=${home}/state")
  if(arg_NEEDS)
    add_dependencies(${name} ${arg_NEEDS})
  endif()
endfunction()
