# morvane_add_test(tst_<subject>.cpp LINK <libraries> [NEEDS <targets>])
# One test executable linking only the libraries it tests (and Qt Test); NEEDS names
# programs it starts (the stand-in, the tool), so that they are built first.
function(morvane_add_test source)
  cmake_parse_arguments(arg "" "" "LINK;NEEDS" ${ARGN})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${arg_LINK} Qt6::Test)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 300)
  if(arg_NEEDS)
    add_dependencies(${name} ${arg_NEEDS})
  endif()
endfunction()
