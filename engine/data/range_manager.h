// Which source delivered which data units of a download: a map from resource to the range list of
// units it delivered, so that a block failing its check can be blamed on its deliverers and an
// origin fallback can keep what the origin sent. Every data manager embeds one. Engine thread only.
#pragma once

#include "platform/list.h"
#include "platform/map.h"
#include "platform/range.h"
#include "platform/types.h"

// Head of every download source, defined with the connections; only its address is used here.
typedef struct RESOURCE RESOURCE;

// MAP from RESOURCE* (ordered by address) to a RANGE_LIST* from the range-list header slab; an entry
// exists only while its list is not empty. The manager owns the lists, never the resources.
typedef struct RANGE_MANAGER {
    MAP range_map;
} RANGE_MANAGER;

// Orders two resource pointers by their numeric value: 1, 0 or -1.
int range_map_compare(void* a, void* b);

// An empty map; 0.
int init_range_manager(RANGE_MANAGER* rm);
// Frees every entry and its list; 0.
int unit_range_manager(RANGE_MANAGER* rm);

// Adds range to what resource delivered, creating its list and entry on its first range (an empty
// range adds nothing). 0, or the range list's or map's error (ERR_CODE_MINUS_ONE as -1).
int put_range_record(RANGE_MANAGER* rm, RESOURCE* resource, const RANGE* range);
// Pushes onto out every resource whose delivered units overlap range, in map order; 0, or the
// list's error.
int get_res_from_range(RANGE_MANAGER* rm, const RANGE* range, LIST* out);
// 1 when resource is not null, range is not empty and resource delivered all of range; else 0.
int range_is_all_from_res(RANGE_MANAGER* rm, RESOURCE* resource, const RANGE* range);
// Adds what resource delivered to out (nothing when it delivered nothing); 0 or the list's error.
int get_range_from_res(RANGE_MANAGER* rm, RESOURCE* resource, RANGE_LIST* out);
// Removes range from every resource's units except spared's (null spares none); entries left empty
// are freed. 0, or the range list's error (the walk stops there).
int range_manager_erase_range(RANGE_MANAGER* rm, const RANGE* range, RESOURCE* spared);
// Frees the resource's entry if it has one; 0 or the map's error.
int range_manager_erase_resource(RANGE_MANAGER* rm, RESOURCE* resource);
// 1 when resource delivered some units still on record, else 0.
int range_manager_has_resource(RANGE_MANAGER* rm, RESOURCE* resource);
// Debugging hook over a resource list; prints nothing in this build.
void out_put_res_list(LIST* list);
