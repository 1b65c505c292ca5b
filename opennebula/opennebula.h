#pragma once
// OpenNebula support library: queries and edits of images, virtual machines,
// templates, datastores and hosts through OpenNebula's command-line tools,
// disk discovery for KVM virtual machines, image signatures and VM locks.
//
// Operations return int 0 on success and 1 on failure (bool true on success)
// and log the reason first. A non-numeric value in a numeric XML element
// leaves the reading operation as the standard conversion exception.

#include "opennebula/opennebula_devices.h"
#include "opennebula/opennebula_images.h"
#include "opennebula/opennebula_templates.h"
#include "opennebula/opennebula_types.h"
#include "opennebula/opennebula_vms.h"
