# vellamor_pages(<target> <symbol> <dir>): packs every file under <dir> (brotli, inline-script
# hashes; tools/pack_pages.cpp) into a generated source added to <target> that defines
#   const vellamor::shell::PageSet& <symbol>();
function(vellamor_pages target symbol dir)
  get_filename_component(root "${dir}" ABSOLUTE)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${root}/*")
  set(out "${CMAKE_BINARY_DIR}/generated/pages_${symbol}.cpp")
  add_custom_command(OUTPUT "${out}"
    COMMAND vellamor_pack_pages "${out}" ${symbol} "${root}" ${files}
    DEPENDS vellamor_pack_pages ${files}
    COMMENT "Packing pages for ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
