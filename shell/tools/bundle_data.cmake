# kalo_read_bundle_data(<prefix> CONFIG <shell-configuration.json> PROGRAM <program.json>)
# Reads what a desktop bundle of a program is made from out of its context's
# configuration, so a package or a menu entry never restates it. Sets, in the
# caller's scope:
#   <prefix>_PRODUCT_NAME  product name             <prefix>_VERSION      version text
#   <prefix>_IDENTIFIER    reverse-domain identifier <prefix>_PROGRAM      program (code package) name
#   <prefix>_DESCRIPTION   package description       <prefix>_AUTHORS      authors
#   <prefix>_PNG_ICONS     the PNG bundle icons, absolute paths, in the configuration's order
#   <prefix>_PNG_SIZES     their sizes as icon-theme folder names ("32x32"), read from each file
# Editing either file configures the build again.
function(kalo_read_bundle_data prefix)
  cmake_parse_arguments(B "" "CONFIG;PROGRAM" "" ${ARGN})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${B_CONFIG} ${B_PROGRAM})
  file(READ ${B_CONFIG} config)
  file(READ ${B_PROGRAM} program)
  string(JSON product_name GET "${config}" productName)
  string(JSON version GET "${config}" version)
  string(JSON identifier GET "${config}" identifier)
  string(JSON program_name GET "${program}" name)
  string(JSON description GET "${program}" description)
  string(JSON authors GET "${program}" authors)

  get_filename_component(config_dir ${B_CONFIG} DIRECTORY)
  string(JSON icon_count LENGTH "${config}" bundle icon)
  set(icons)
  set(sizes)
  if(icon_count GREATER 0)
    math(EXPR last "${icon_count} - 1")
    foreach(i RANGE ${last})
      string(JSON icon GET "${config}" bundle icon ${i})
      if(NOT icon MATCHES "\\.png$")
        continue()
      endif()
      set(icon ${config_dir}/${icon})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${icon})
      # Width and height are the first two words of the IHDR chunk, after the
      # 8-byte signature and the chunk's length and type.
      file(READ ${icon} header OFFSET 16 LIMIT 8 HEX)
      string(SUBSTRING "${header}" 0 8 width_hex)
      string(SUBSTRING "${header}" 8 8 height_hex)
      math(EXPR width "0x${width_hex}")
      math(EXPR height "0x${height_hex}")
      list(APPEND icons ${icon})
      list(APPEND sizes "${width}x${height}")
    endforeach()
  endif()

  set(${prefix}_PRODUCT_NAME "${product_name}" PARENT_SCOPE)
  set(${prefix}_VERSION "${version}" PARENT_SCOPE)
  set(${prefix}_IDENTIFIER "${identifier}" PARENT_SCOPE)
  set(${prefix}_PROGRAM "${program_name}" PARENT_SCOPE)
  set(${prefix}_DESCRIPTION "${description}" PARENT_SCOPE)
  set(${prefix}_AUTHORS "${authors}" PARENT_SCOPE)
  set(${prefix}_PNG_ICONS ${icons} PARENT_SCOPE)
  set(${prefix}_PNG_SIZES ${sizes} PARENT_SCOPE)
endfunction()
