# quilan-serve's sources apart from main.cpp (the framing fuzz target links
# them too), relative to this directory.
set(QN_SERVE_SOURCES
  access_log.cpp
  appliance_model.cpp
  appliance_servlet.cpp
  appliance_stats.cpp
  call_costs.cpp
  config.cpp
  connection.cpp
  event_loop.cpp
  http_request_head.cpp
  http_session.cpp
  listener.cpp
  loop_group.cpp
  memory_trim.cpp
  qlp_request_head.cpp
  qlp_session.cpp
  reply_output.cpp
  services.cpp
  storage_api.cpp
  storage_model.cpp
  timer_heap.cpp
  tls_context.cpp
  users.cpp
  worker_pool.cpp
  ../common/cli_options.cpp
)
