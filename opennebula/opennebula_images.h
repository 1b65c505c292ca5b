/*
 * Declares the image operations defined with the image code. Most return 0 or true on success and
 * fill reference parameters. Signatures come from calculate_unique_signature and are later checked
 * by does_image_exist or matched by find_image_by_unique_signature.
 */
#pragma once
// Images: attributes, unique signatures, look-ups and image XML files.

#include <string>
#include <vector>

#include "opennebula/opennebula_types.h"

namespace tq_opennebula_common {

[[nodiscard]] int get_image_attributes(const string& image_id, oneimage& image, bool md5_for_lvm);
[[nodiscard]] bool calculate_unique_signature(oneimage& image, TM_MAD_TYPE tm, bool md5_for_lvm);
[[nodiscard]] bool does_image_exist(const oneimage& image, bool lvm);
[[nodiscard]] bool does_image_exist_by_id(const string& image_id);
[[nodiscard]] bool does_image_name_exist(const string& name);
[[nodiscard]] int find_image_by_unique_signature(const string& signature, oneimage& image);
[[nodiscard]] int get_image_name(const string& image_id, string& name);
[[nodiscard]] int get_image_id(const string& image, string& id);
[[nodiscard]] int get_image_state(const string& image, int& state);
[[nodiscard]] int get_image_source(const string& image_id, string& source);
[[nodiscard]] int get_image_list(std::vector<string>& ids);
[[nodiscard]] int get_available_image_names(std::vector<string>& names);
// Returns nothing; a failed deletion is only logged.
void delete_image(const string& image_id);
[[nodiscard]] int convert_image_xml(const string& file);
// On success, md5 holds 32 lowercase hex digits.
[[nodiscard]] int calc_md5sum(const string& file, string& md5);
[[nodiscard]] int calc_md5sum_for_block_device(const string& device, string& md5);
[[nodiscard]] int get_image_uuid(const string& source, string& uuid);
[[nodiscard]] int get_ceph_image_id(const string& source, string& id);

} // namespace tq_opennebula_common
