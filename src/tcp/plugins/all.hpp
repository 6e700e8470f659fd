#pragma once
// Factories of the emulators; each is defined in its plugin's own file.
#include "tcp/plugin.hpp"

namespace lurk::tcp {

PluginHandle make_postgres_plugin();
PluginHandle make_mysql_plugin();
PluginHandle make_redis_plugin();
PluginHandle make_mongodb_plugin();
PluginHandle make_elasticsearch_plugin();
PluginHandle make_ftp_plugin();
PluginHandle make_smtp_plugin();
PluginHandle make_ssh_plugin();
PluginHandle make_telnet_plugin();
PluginHandle make_http_admin_plugin();
PluginHandle make_memcached_plugin();
PluginHandle make_docker_api_plugin();
PluginHandle make_mssql_plugin();
PluginHandle make_ldap_plugin();
PluginHandle make_vnc_plugin();
PluginHandle make_rdp_plugin();
PluginHandle make_smb_plugin();

}  // namespace lurk::tcp
