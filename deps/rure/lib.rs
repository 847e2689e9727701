// Re-exports the C interface of the regex crate as one static library.
pub use rure::*;

use std::alloc::{GlobalAlloc, Layout};
use std::os::raw::c_void;

// The library's memory comes from the C library's allocator. The default
// one ends the process when an allocation fails (under an address-space
// limit, a search's cache growing); here a failed allocation is answered
// from the host's last resort instead, when the host installed one: a
// small region it keeps for allocations that must not fail, and takes back
// when the block is freed. The host sets both hooks before any search.

/// Returns a block of at least `size` bytes, 16-byte aligned, or null.
#[no_mangle]
pub static mut pelnar_rure_last_resort_take: Option<unsafe extern "C" fn(usize) -> *mut c_void> = None;
/// Whether a block came from the last resort.
#[no_mangle]
pub static mut pelnar_rure_last_resort_owns: Option<unsafe extern "C" fn(*const c_void) -> bool> = None;
/// Takes a block of the last resort back.
#[no_mangle]
pub static mut pelnar_rure_last_resort_give: Option<unsafe extern "C" fn(*mut c_void)> = None;

extern "C" {
    fn malloc(size: usize) -> *mut c_void;
    fn realloc(p: *mut c_void, size: usize) -> *mut c_void;
    fn free(p: *mut c_void);
    fn posix_memalign(out: *mut *mut c_void, align: usize, size: usize) -> i32;
}

const MALLOC_ALIGN: usize = 16;

struct HostAlloc;

// A block of the last resort for `size` bytes at `align`. Its blocks are
// 16-byte aligned: a stricter alignment takes a larger block and keeps the
// block's own address in the word before the one handed out.
unsafe fn last_resort(size: usize, align: usize) -> *mut u8 {
    let take = match pelnar_rure_last_resort_take {
        Some(take) => take,
        None => return std::ptr::null_mut(),
    };
    if align <= MALLOC_ALIGN {
        return take(size) as *mut u8;
    }
    let block = take(size + align + 8) as *mut u8;
    if block.is_null() {
        return block;
    }
    let at = ((block as usize + 8 + align - 1) & !(align - 1)) as *mut u8;
    *(at.sub(8) as *mut *mut u8) = block;
    at
}

unsafe fn owned_by_host(p: *const u8) -> bool {
    match pelnar_rure_last_resort_owns {
        Some(owns) => owns(p as *const c_void),
        None => false,
    }
}

unsafe fn from_malloc(size: usize, align: usize) -> *mut u8 {
    if align <= MALLOC_ALIGN {
        return malloc(size) as *mut u8;
    }
    let mut out: *mut c_void = std::ptr::null_mut();
    if posix_memalign(&mut out, align, size) == 0 {
        out as *mut u8
    } else {
        std::ptr::null_mut()
    }
}

unsafe impl GlobalAlloc for HostAlloc {
    unsafe fn alloc(&self, layout: Layout) -> *mut u8 {
        let p = from_malloc(layout.size(), layout.align());
        if !p.is_null() {
            return p;
        }
        last_resort(layout.size(), layout.align())
    }

    unsafe fn dealloc(&self, p: *mut u8, layout: Layout) {
        if owned_by_host(p) {
            if let Some(give) = pelnar_rure_last_resort_give {
                let block = if layout.align() <= MALLOC_ALIGN { p } else { *(p.sub(8) as *const *mut u8) };
                give(block as *mut c_void);
            }
            return;
        }
        free(p as *mut c_void);
    }

    unsafe fn realloc(&self, p: *mut u8, layout: Layout, new_size: usize) -> *mut u8 {
        if layout.align() <= MALLOC_ALIGN && !owned_by_host(p) {
            let q = realloc(p as *mut c_void, new_size) as *mut u8;
            if !q.is_null() {
                return q;
            }
        }
        // Moved by hand: a block of the last resort never reaches the C
        // library, and a failed reallocation leaves the old block whole.
        let q = self.alloc(Layout::from_size_align_unchecked(new_size, layout.align()));
        if !q.is_null() {
            std::ptr::copy_nonoverlapping(p, q, std::cmp::min(layout.size(), new_size));
            self.dealloc(p, layout);
        }
        q
    }
}

#[global_allocator]
static GLOBAL: HostAlloc = HostAlloc;
