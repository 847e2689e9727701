// Re-exports the C interface of the regex crate as one static library.
pub use rure::*;
