// Filter files.

#include "greenplum/tq_module_greenplum.h"
#include "greenplum/tq_greenplum_stub.h"

namespace {
constexpr const char* kArea = "filter files";
}

bool TqModuleGreenPlum::check_filtering_settings()
{
    tq_greenplum_detail::log_not_available("bool TqModuleGreenPlum::check_filtering_settings()", kArea);
    return false;
}

bool TqModuleGreenPlum::check_filtering_file_content(const std::string&, const std::string&) const
{
    tq_greenplum_detail::log_not_available(
        "bool TqModuleGreenPlum::check_filtering_file_content(const string&, const string&) const", kArea);
    return false;
}

bool check_filtering_file_existence(const std::string&, const std::string&)
{
    tq_greenplum_detail::log_not_available("bool check_filtering_file_existence(const string&, const string&)", kArea);
    return false;
}

boost::regex get_regex_for_filtering_setting(const std::string&)
{
    tq_greenplum_detail::log_not_available("boost::regex get_regex_for_filtering_setting(const string&)", kArea);
    return boost::regex();
}

bool get_filtering_value(const std::string&, const boost::regex&, std::string&)
{
    tq_greenplum_detail::log_not_available("bool get_filtering_value(const string&, const boost::regex&, std::__cxx11::string&)", kArea);
    return false;
}

bool get_table_info(const std::string&, std::string&, std::string&)
{
    tq_greenplum_detail::log_not_available(
        "bool get_table_info(const string&, std::__cxx11::string&, std::__cxx11::string&)", kArea);
    return false;
}

std::set<std::string> get_schemas(const std::string&)
{
    tq_greenplum_detail::log_not_available("std::set<std::__cxx11::basic_string<char> > get_schemas(const string&)",
                                           kArea);
    return {};
}

std::set<std::string> get_tables(const std::string&)
{
    tq_greenplum_detail::log_not_available("std::set<std::__cxx11::basic_string<char> > get_tables(const string&)",
                                           kArea);
    return {};
}

bool does_schema_exist(std::string, const std::set<std::string>&)
{
    tq_greenplum_detail::log_not_available(
        "bool does_schema_exist(std::__cxx11::string, const std::set<std::__cxx11::basic_string<char> >&)", kArea);
    return false;
}

bool does_table_exist(const std::string&, const std::string&, const std::set<std::string>&)
{
    tq_greenplum_detail::log_not_available(
        "bool does_table_exist(const string&, const string&, const std::set<std::__cxx11::basic_string<char> >&)",
        kArea);
    return false;
}
