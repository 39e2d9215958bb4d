// The schema a role may see: an introspection result reduced by an access
// document to the root fields the document allows and, below them, the
// fields, arguments and input fields it allows, plus every type the kept
// parts refer to so that the result is a schema a client can rebuild.
//
// How the walk reads an access document:
//  - the entry "query" ("mutation", "subscription") applies to the schema's
//    query (mutation, subscription) root type;
//  - a field listed without a block keeps the field and lists its type with
//    no fields; a field naming a type entry (`friends: User`) takes that
//    entry's set; a union-typed field applies its set to every member;
//  - a wildcard keeps every field down to its depth (at depth 0 only the
//    scalar and enum fields); entries listed beside a wildcard are not
//    consulted below it;
//  - on one path a type is entered once: a set met again for a type already
//    entered higher up on the same path is not applied;
//  - a field that lists arguments keeps only those; an argument whose input
//    type names an `input` entry keeps only that entry's input fields;
//  - a type reached along several paths keeps what any of them allows, and
//    the interfaces that one of its reduced forms still implements;
//  - a root type left without fields is dropped and so is its root name.
// The types, fields and input fields of the result keep the order of the
// unfiltered result; union and interface members that are not listed are
// taken out of possibleTypes, so the result names no type it does not list.
//
// The walk follows the least sets of types entered on the ways down, so a
// union whose members lead back to it costs a few steps per member rather
// than one per order of its members; past a bound of work it keeps only what
// every way entered (see filter.cpp), so no document makes it run long.
//
// Thread safety: the inputs are only read; any number of calls may filter
// the same result with the same documents at once.
#pragma once

#include <optional>
#include <vector>

#include "gql/access/access_ast/document.h"
#include "gql/toolkit/introspection/introspection.h"
#include "libs/errors/errors.h"

namespace tarvo::introspect {

inline const Error ErrInvalidAccessDoc = Error::Sentinel("invalid access doc");
inline const Error ErrInvalidIntrospectionDoc = Error::Sentinel("invalid introspection doc");

// The introspection data reduced to what `doc` allows. No data (null) gives
// no result and no error; a null document fails with ErrInvalidAccessDoc.
Result<std::optional<gql::introspection::Data>> FilterSchemaAccessDoc(
    const gql::introspection::Data* data, const access::AccessDocument* doc);

// Parses the access texts, merges them like the documents of one caller's
// roles and filters `data` with the result. A syntax error of a text is
// returned as an error with its text; no texts fail with
// ErrInvalidAccessDoc.
Result<gql::introspection::Data> FilterWithAccessSources(
    const gql::introspection::Data& data, const std::vector<access::Source>& sources);

}  // namespace tarvo::introspect
