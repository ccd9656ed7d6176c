# The soak benchmark (bench/soak.sh); included with MORVANE_SOAK=ON only.
add_executable(morvane-soak ${CMAKE_CURRENT_LIST_DIR}/soak.cpp)
target_link_libraries(morvane-soak PRIVATE lockquery Qt6::Core)
target_compile_definitions(morvane-soak PRIVATE MORVANE_STANDIN_PATH="$<TARGET_FILE:morvane-standin>")
add_dependencies(morvane-soak morvane-standin)
