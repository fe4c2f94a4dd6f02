# The library's source files, one list per source directory (QN_SOURCES_<dir>,
# names relative to that directory).
set(QN_SOURCES_platform
  encode.cpp
  fd_room.cpp
  growbuf.cpp
  hashtab.cpp
  line_framer.cpp
  log.cpp
  owned.cpp
  pool.cpp
  pool_blocks.cpp
  pool_regions.cpp
  pool_arena.cpp
  ptrarray.cpp
  ssock.cpp
  ssock_connect.cpp
  ssock_idle.cpp
  ssock_tls.cpp
  strbuf.cpp
  strtab.cpp
  thread.cpp
  tls_context.cpp
  util.cpp
  version.cpp
)
set(QN_SOURCES_elem
  qn_accessor.cpp
  qn_crypt.cpp
  qn_elem.cpp
  qn_kind.cpp
  qn_results.cpp
  qn_writer.cpp
)
set(QN_SOURCES_http
  chunk_read.cpp
  http1_chunked.cpp
  http1_fields.cpp
  http_io.cpp
  http_open.cpp
  http_request.cpp
  http_url.cpp
  reply_head.cpp
)
set(QN_SOURCES_reply
  attr_guard.cpp
  feed_chunked.cpp
  feed_socket.cpp
  feed_string.cpp
  push_parser.cpp
  sax_callbacks.cpp
  xml_ctx.cpp
  xml_reader.cpp
  xml_reader_sax.cpp
)
set(QN_SOURCES_client
  handle.cpp
  lifecycle.cpp
  multi.cpp
  multi_body.cpp
  multi_call.cpp
  qlp_reply_head.cpp
  qlp_steps.cpp
  reply.cpp
  request.cpp
  settings.cpp
  tls_settings.cpp
  call_steps.cpp
  transport_common.cpp
  transport_http.cpp
  transport_qlp.cpp
  transport_qlp_invoke.cpp
)
set(QN_SOURCES_server
  vorn_dispatch.cpp
  vorn_registry.cpp
  vorn_schema.cpp
  vorn_utf8.cpp
  vorntypes.cpp
)
set(QN_SOURCES_appliance
  jv_command_run.cpp
  jv_commands.cpp
  jv_limits.cpp
  jv_multi.cpp
  jv_runner.cpp
  jv_state.cpp
  jv_stats.cpp
  jv_tls.cpp
)

# qn_library_sources(<out> <root> <dir>...): the full paths of the sources of
# the given directories under <root>, in the order given.
function(qn_library_sources out root)
  set(_all)
  foreach(dir ${ARGN})
    if(NOT DEFINED QN_SOURCES_${dir})
      message(FATAL_ERROR "no source list for library directory '${dir}'")
    endif()
    foreach(f ${QN_SOURCES_${dir}})
      list(APPEND _all ${root}/${dir}/${f})
    endforeach()
  endforeach()
  set(${out} ${_all} PARENT_SCOPE)
endfunction()
