# The server's programs carry their own copy of the C++ runtime. With fmt
# header-only and pugixml linked in, no shared library they load needs
# libstdc++.so, so a process is spared loading and relocating it: the largest
# part of a short run's start-up. The configuration program keeps the shared
# runtime that Qt links. What no code of a program reaches is left out of it
# (every function and datum has a section of its own), so fewer pages of the
# program are read in and resident.
function(pellora_program target)
  target_link_options(${target} PRIVATE -static-libstdc++ -Wl,--gc-sections)
endfunction()
