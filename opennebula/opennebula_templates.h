/*
 * Declares the VM template and datastore functions of the OpenNebula library: building and editing
 * a saved template XML file, reading a template's name and images, deleting a template, and
 * looking up datastores by id, type, transfer driver and free space. Every declaration is
 * nodiscard. Most return an int status and hand their results back through non-const reference
 * parameters. The existence checks return a bool, and get_datastore_tm_mad returns the driver
 * itself.
 */
#pragma once
// VM templates (queries, the template XML file, clone removal) and datastores.

#include <string>
#include <vector>

#include "opennebula/opennebula_types.h"

namespace tq_opennebula_common {

[[nodiscard]] int create_template_xml(const string& template_id, const string& file, const string& new_name);
[[nodiscard]] int change_name_in_template_xml(const string& file, const string& name);
[[nodiscard]] int change_image_name_in_template_xml(const string& file, const std::vector<oneimage>& images);
[[nodiscard]] int get_template_name(const string& template_id, string& name);
[[nodiscard]] int get_template_name_from_file(const string& file, string& name);
[[nodiscard]] bool does_template_name_exist(const string& name);
[[nodiscard]] int get_simple_template_image_list(const string& template_id, std::vector<string>& ids);
[[nodiscard]] int get_template_image_list(const string& template_id, std::vector<oneimage>& images);
[[nodiscard]] int delete_template(const string& template_id);
// The safe directories come back as one string, not as a list.
[[nodiscard]] int get_safe_dirs_from_datastore(const string& datastore_id, string& dirs);
[[nodiscard]] bool does_datastore_exist(const string& datastore_id);
[[nodiscard]] int get_datastore_type(const string& datastore_id, int& type);
[[nodiscard]] TM_MAD_TYPE get_datastore_tm_mad(const string& datastore_id);
[[nodiscard]] int get_datastore_capacity_mb(const string& datastore_id, int& free_mb);
// type is a plain int, the same kind that get_datastore_type fills. tm is the transfer driver
// wanted, and the chosen id is written to datastore_id.
[[nodiscard]] int get_any_datastore_by_type(int type, TM_MAD_TYPE tm, const unsigned int& min_free_mb,
                                            string& datastore_id);
[[nodiscard]] int get_any_image_datastore(const unsigned int& min_free_mb, string& datastore_id);
[[nodiscard]] int get_any_system_datastore_by_tm_mad(TM_MAD_TYPE tm, const unsigned int& min_free_mb,
                                                     string& datastore_id);

} // namespace tq_opennebula_common
