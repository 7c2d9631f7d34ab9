// The add-on module, XELAddOnForIE.so. It carries the soft-token SDK: the
// NQST functions come whole from the SDK library and are the module's
// exported C interface (see exports.map).
