# SPDX-License-Identifier: MIT
# A plugin folder as an installation beside the system's plugins makes it:
# links to every image-format plugin of the system and to the built one.
#   -DSYSTEM=the system's imageformats folder -DPLUGIN=the built plugin -DOUT=folder
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
file(GLOB system_plugins "${SYSTEM}/*.so")
foreach(plugin ${system_plugins} "${PLUGIN}")
  get_filename_component(name "${plugin}" NAME)
  file(CREATE_LINK "${plugin}" "${OUT}/${name}" SYMBOLIC)
endforeach()
