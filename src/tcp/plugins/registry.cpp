/*
 * Builds the list of TCP plugins the sink starts with, one of each kind, in a fixed order.
 */
#include "tcp/plugins/all.hpp"

namespace lurk::tcp {

// Each call makes new plugin handles, and the caller owns the list it returns.
std::vector<PluginHandle> default_plugins() {
    // The order decides which plugin a shared port would run; keep it fixed.
    std::vector<PluginHandle> list;
    list.push_back(make_postgres_plugin());
    list.push_back(make_mysql_plugin());
    list.push_back(make_redis_plugin());
    list.push_back(make_mongodb_plugin());
    list.push_back(make_elasticsearch_plugin());
    list.push_back(make_ftp_plugin());
    list.push_back(make_smtp_plugin());
    list.push_back(make_ssh_plugin());
    list.push_back(make_telnet_plugin());
    list.push_back(make_http_admin_plugin());
    list.push_back(make_memcached_plugin());
    list.push_back(make_docker_api_plugin());
    list.push_back(make_mssql_plugin());
    list.push_back(make_ldap_plugin());
    list.push_back(make_vnc_plugin());
    list.push_back(make_rdp_plugin());
    list.push_back(make_smb_plugin());
    return list;
}

}  // namespace lurk::tcp
