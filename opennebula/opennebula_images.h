#pragma once
// Images: attributes, unique signatures, look-ups and image XML files.

#include <string>
#include <vector>

#include "opennebula/opennebula_types.h"

namespace tq_opennebula_common {

int get_image_attributes(const string& image_id, oneimage& image, bool md5_for_lvm);
bool calculate_unique_signature(oneimage& image, TM_MAD_TYPE tm, bool md5_for_lvm);
bool does_image_exist(const oneimage& image, bool lvm);
bool does_image_exist_by_id(const string& image_id);
bool does_image_name_exist(const string& name);
int find_image_by_unique_signature(const string& signature, oneimage& image);
int get_image_name(const string& image_id, string& name);
int get_image_id(const string& image, string& id);
int get_image_state(const string& image, int& state);
int get_image_source(const string& image_id, string& source);
int get_image_list(std::vector<string>& ids);
int get_available_image_names(std::vector<string>& names);
void delete_image(const string& image_id);
int convert_image_xml(const string& file);
int calc_md5sum(const string& file, string& md5);
int calc_md5sum_for_block_device(const string& device, string& md5);
int get_image_uuid(const string& source, string& uuid);
int get_ceph_image_id(const string& source, string& id);

} // namespace tq_opennebula_common
