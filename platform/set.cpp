// Red-black tree after Cormen, Leiserson, Rivest and Stein, with the header's end node as the shared
// leaf. Removal relinks the successor node into the removed node's place instead of moving its
// element, and carries the missing child's parent in a local so the end node's links stay intact.
// Runs on whichever thread owns the set.

#include "platform/set.h"

#include "platform/errors.h"
#include "platform/memory.h"

namespace {

constexpr u32 kSetNodeCountHint = 4096;

// Written by start-up before any thread uses a set, read-only afterwards.
SLAB* g_set_node_slab = nullptr;

SET_NODE* end_of(SET* set) { return &set->end; }
SET_NODE*& root_of(SET* set) { return set->end.parent; }

bool is_red(const SET_NODE* node) { return node->colour == SET_RED; }

SET_NODE* leftmost(SET* set, SET_NODE* node) {
    while (node->left != end_of(set)) node = node->left;
    return node;
}

SET_NODE* rightmost(SET* set, SET_NODE* node) {
    while (node->right != end_of(set)) node = node->right;
    return node;
}

// Where a search for `sought` ends: the equal node, or the last node visited and the side below it.
struct Descent {
    SET_NODE* node;     // the equal node, or null
    SET_NODE* parent;   // last node visited (the end node for an empty tree)
    bool left;          // the new node goes to parent's left
};

template <typename Compare>
Descent descend(SET* set, Compare compare) {
    Descent d{nullptr, end_of(set), false};
    for (SET_NODE* cur = root_of(set); cur != end_of(set);) {
        int c = compare(cur->element);
        if (c == 0) {
            d.node = cur;
            return d;
        }
        d.parent = cur;
        d.left = c < 0;
        cur = d.left ? cur->left : cur->right;
    }
    return d;
}

// The child link of node's parent (or the root link) that points at node.
SET_NODE*& link_to(SET* set, SET_NODE* node) {
    SET_NODE* parent = node->parent;
    if (parent == end_of(set)) return root_of(set);  // checked first: end.left may also be node
    return parent->left == node ? parent->left : parent->right;
}

void rotate_left(SET* set, SET_NODE* x) {
    SET_NODE* y = x->right;
    x->right = y->left;
    if (y->left != end_of(set)) y->left->parent = x;
    y->parent = x->parent;
    link_to(set, x) = y;
    y->left = x;
    x->parent = y;
}

void rotate_right(SET* set, SET_NODE* x) {
    SET_NODE* y = x->left;
    x->left = y->right;
    if (y->right != end_of(set)) y->right->parent = x;
    y->parent = x->parent;
    link_to(set, x) = y;
    y->right = x;
    x->parent = y;
}

void insert_fixup(SET* set, SET_NODE* z) {
    // The end node is black, so the loop stops below the root without a separate check.
    while (is_red(z->parent)) {
        SET_NODE* parent = z->parent;
        SET_NODE* grand = parent->parent;
        if (parent == grand->left) {
            SET_NODE* uncle = grand->right;
            if (is_red(uncle)) {
                parent->colour = uncle->colour = SET_BLACK;
                grand->colour = SET_RED;
                z = grand;
                continue;
            }
            if (z == parent->right) {
                z = parent;
                rotate_left(set, z);
                parent = z->parent;
            }
            parent->colour = SET_BLACK;
            grand->colour = SET_RED;
            rotate_right(set, grand);
        } else {
            SET_NODE* uncle = grand->left;
            if (is_red(uncle)) {
                parent->colour = uncle->colour = SET_BLACK;
                grand->colour = SET_RED;
                z = grand;
                continue;
            }
            if (z == parent->left) {
                z = parent;
                rotate_right(set, z);
                parent = z->parent;
            }
            parent->colour = SET_BLACK;
            grand->colour = SET_RED;
            rotate_left(set, grand);
        }
    }
    root_of(set)->colour = SET_BLACK;
}

void link_new_node(SET* set, SET_NODE* node, const Descent& d) {
    SET_NODE* end = end_of(set);
    node->left = node->right = end;
    node->parent = d.parent;
    node->colour = SET_RED;
    if (d.parent == end) {
        root_of(set) = end->left = end->right = node;
    } else if (d.left) {
        d.parent->left = node;
        if (d.parent == end->left) end->left = node;
    } else {
        d.parent->right = node;
        if (d.parent == end->right) end->right = node;
    }
    insert_fixup(set, node);
    set->size++;
}

// x took the place of a removed black node; x_parent is its parent (x may be the end node).
void erase_fixup(SET* set, SET_NODE* x, SET_NODE* x_parent) {
    SET_NODE* end = end_of(set);
    while (x != root_of(set) && !is_red(x)) {
        if (x == x_parent->left) {
            SET_NODE* w = x_parent->right;
            if (is_red(w)) {
                w->colour = SET_BLACK;
                x_parent->colour = SET_RED;
                rotate_left(set, x_parent);
                w = x_parent->right;
            }
            if (!is_red(w->left) && !is_red(w->right)) {
                w->colour = SET_RED;
                x = x_parent;
                x_parent = x_parent->parent;
                continue;
            }
            if (!is_red(w->right)) {
                w->left->colour = SET_BLACK;
                w->colour = SET_RED;
                rotate_right(set, w);
                w = x_parent->right;
            }
            w->colour = x_parent->colour;
            x_parent->colour = SET_BLACK;
            if (w->right != end) w->right->colour = SET_BLACK;
            rotate_left(set, x_parent);
        } else {
            SET_NODE* w = x_parent->left;
            if (is_red(w)) {
                w->colour = SET_BLACK;
                x_parent->colour = SET_RED;
                rotate_right(set, x_parent);
                w = x_parent->left;
            }
            if (!is_red(w->right) && !is_red(w->left)) {
                w->colour = SET_RED;
                x = x_parent;
                x_parent = x_parent->parent;
                continue;
            }
            if (!is_red(w->left)) {
                w->right->colour = SET_BLACK;
                w->colour = SET_RED;
                rotate_left(set, w);
                w = x_parent->left;
            }
            w->colour = x_parent->colour;
            x_parent->colour = SET_BLACK;
            if (w->left != end) w->left->colour = SET_BLACK;
            rotate_right(set, x_parent);
        }
        break;
    }
    if (x != end) x->colour = SET_BLACK;
}

void unlink_node(SET* set, SET_NODE* z) {
    SET_NODE* end = end_of(set);
    SET_NODE* x;
    SET_NODE* x_parent;
    u32 removed_colour = z->colour;

    if (z->left != end && z->right != end) {
        // Two children: the successor node y moves into z's place, keeping its own element.
        SET_NODE* y = leftmost(set, z->right);
        x = y->right;
        removed_colour = y->colour;
        if (y == z->right) {
            x_parent = y;
        } else {
            x_parent = y->parent;
            if (x != end) x->parent = x_parent;
            x_parent->left = x;
            y->right = z->right;
            z->right->parent = y;
        }
        y->left = z->left;
        z->left->parent = y;
        link_to(set, z) = y;
        y->parent = z->parent;
        y->colour = z->colour;
    } else {
        x = z->left != end ? z->left : z->right;
        x_parent = z->parent;
        if (x != end) x->parent = x_parent;
        link_to(set, z) = x;
        // z has at most one child, so the new extreme is its parent or the far end of that child.
        if (end->left == z) end->left = x != end ? leftmost(set, x) : x_parent;
        if (end->right == z) end->right = x != end ? rightmost(set, x) : x_parent;
    }
    if (removed_colour == SET_BLACK) erase_fixup(set, x, x_parent);
    set->size--;
}

int free_node(SET_NODE* node) {
    return yb_pass_up(mpool_free_slip(g_set_node_slab, node));
}

}  // namespace

int set_alloctor_init(void) {
    if (g_set_node_slab != nullptr) return SUCCESS;
    return yb_pass_up(mpool_create_slab(sizeof(SET_NODE), kSetNodeCountHint, 0, &g_set_node_slab));
}

int set_alloctor_uninit(void) {
    if (g_set_node_slab == nullptr) return SUCCESS;
    int ret = mpool_destory_slab(g_set_node_slab);
    g_set_node_slab = nullptr;
    return yb_pass_up(ret);
}

void set_init(SET* set, set_compare_fn comparator) {
    set->size = 0;
    set->comparator = comparator;
    SET_NODE* end = end_of(set);
    end->element = nullptr;
    end->colour = SET_BLACK;
    end->left = end->parent = end->right = end;
}

u32 set_size(SET* set) {
    return set->size;
}

int set_insert_node(SET* set, void* element) {
    Descent d = descend(set, [&](void* held) { return set->comparator(element, held); });
    if (d.node != nullptr) return ERR_ELEMENT_EXISTS;
    void* record = nullptr;
    int ret = mpool_get_slip(g_set_node_slab, &record);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* node = static_cast<SET_NODE*>(record);
    node->element = element;
    link_new_node(set, node, d);
    return SUCCESS;
}

int set_insert_setnode(SET* set, SET_NODE* node) {
    Descent d = descend(set, [&](void* held) { return set->comparator(node->element, held); });
    if (d.node != nullptr) return ERR_ELEMENT_EXISTS;
    link_new_node(set, node, d);
    return SUCCESS;
}

int set_find_node(SET* set, void* element, void** out) {
    SET_NODE* node = nullptr;
    set_find_iterator(set, element, &node);
    *out = node->element;  // the end node's element is null
    return node == end_of(set) ? ERR_FIND_NOT_FOUND : SUCCESS;
}

int set_find_iterator(SET* set, void* element, SET_NODE** out) {
    Descent d = descend(set, [&](void* held) { return set->comparator(element, held); });
    *out = d.node != nullptr ? d.node : end_of(set);
    return SUCCESS;
}

int set_erase_node(SET* set, void* element) {
    SET_NODE* node = nullptr;
    set_find_iterator(set, element, &node);
    if (node == end_of(set)) return ERR_ELEMENT_NOT_FOUND;
    return set_erase_iterator(set, node);
}

int set_erase_iterator(SET* set, SET_NODE* node) {
    if (node == end_of(set)) return ERR_INVALID_ITERATOR;
    unlink_node(set, node);
    return free_node(node);
}

int set_clear(SET* set) {
    if (set->size == 0) return SUCCESS;
    SET_NODE* end = end_of(set);
    // Post-order without recursion: descend to a node with no child, free it, cut it from its parent.
    SET_NODE* node = root_of(set);
    while (node != end) {
        if (node->left != end) {
            node = node->left;
        } else if (node->right != end) {
            node = node->right;
        } else {
            SET_NODE* parent = node->parent;
            if (parent != end) (parent->left == node ? parent->left : parent->right) = end;
            int ret = free_node(node);
            if (ret != SUCCESS) return ret;
            node = parent;
        }
    }
    set_init(set, set->comparator);
    return SUCCESS;
}

SET_NODE* successor(SET* set, SET_NODE* node) {
    SET_NODE* end = end_of(set);
    if (node->right != end) return leftmost(set, node->right);
    SET_NODE* parent = node->parent;
    while (parent != end && node == parent->right) {
        node = parent;
        parent = parent->parent;
    }
    return parent;
}

SET_NODE* predecessor(SET* set, SET_NODE* node) {
    SET_NODE* end = end_of(set);
    if (node->left != end) return rightmost(set, node->left);
    SET_NODE* parent = node->parent;
    while (parent != end && node == parent->left) {
        node = parent;
        parent = parent->parent;
    }
    return parent;
}

int set_find_iterator_by_custom_compare_function(set_custom_compare_fn fn, SET* set, void* user, SET_NODE** out) {
    Descent d = descend(set, [&](void* held) { return fn(user, held); });
    *out = d.node != nullptr ? d.node : end_of(set);
    return SUCCESS;
}

int set_find_node_by_custom_compare_function(set_custom_compare_fn fn, SET* set, void* user, void** out) {
    SET_NODE* node = nullptr;
    set_find_iterator_by_custom_compare_function(fn, set, user, &node);
    *out = node->element;
    return SUCCESS;
}
