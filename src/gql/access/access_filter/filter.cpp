/*
 * Cuts a parsed operation document down to what an access document grants, operation by operation,
 * and edits the request's variables to match. filterSet drives the walk: it carries the access set
 * or the remaining wildcard depth downwards, has filterArguments check argument values, and
 * returns how many selections survived, so emptied fields and operations fall away on the way back
 * up. Lists are compacted in place, and removals are noted through pointers into the result.
 * Variable names are marked as used only for surviving selections; Filter reads those marks
 * afterwards to drop definitions and, once the last operation is done, values.
 */
#include "gql/access/access_filter/filter.h"

#include <algorithm>
#include <charconv>

#include "libs/log/log.h"

namespace tarvo::access {
namespace {

namespace ast = gql::ast;

gql::OperationKind kindOf(ast::OperationType t) {
  switch (t) {
    case ast::OperationType::Mutation:
      return gql::OperationKind::Mutation;
    case ast::OperationType::Subscription:
      return gql::OperationKind::Subscription;
    default:
      return gql::OperationKind::Query;
  }
}

// Compares the text, not the address: the same variable name is a different view at its definition
// and at each use.
bool contains(const std::vector<std::string_view>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

FilterResult OperationFilter::Filter(const AccessDocument& access, ast::Document& doc,
                                     nlohmann::json& variables) {
  FilterResult result;
  access_ = &access;
  doc_ = &doc;
  variables_ = &variables;
  rejected_ = &result.Rejected;
  // These lists span the whole document. The ones that belong to a single operation are cleared
  // inside the loop.
  allUsed_.clear();
  unused_.clear();
  dropOps_.clear();

  for (const ast::Node& node : doc.rootNodes) {
    if (node.kind != ast::NodeKind::OperationDefinition) continue;
    ast::OperationDefinition& op = doc.operations[node.ref];
    // The entry is made before access is checked, so an operation without an access entry still
    // shows up, with no paths.
    auto [entry, inserted] = result.Removed.try_emplace(
        gql::OperationKey{kindOf(op.operationType), std::string(op.name)});
    // Looked up by operation type, not by name: all queries of a document share one access entry.
    const OperationDefinition* allowed =
        access.FindOperation(ast::OperationTypeName(op.operationType));
    uint32_t kept = 0;
    if (allowed) {
      paths_ = &entry->second;
      aliased_.clear();
      path_.clear();
      keys_.clear();
      aliases_ = 0;
      opUsed_.clear();
      const SelectionSet* set = allowed->SelectionSet.get();
      // A wildcard on the operation's own set starts the walk with its depth; otherwise the listed
      // fields decide.
      kept = filterSet(op.selectionSet, set, set ? set->FullSelection : std::nullopt);
      if (kept > 0) useDirectives(op.directives);
      // Variable definitions nothing kept refers to go, and with them their
      // values, unless another kept operation still uses the name.
      uint32_t w = 0;
      for (uint32_t i = 0; i < op.variables.count; ++i) {
        const ast::Ref r = doc.at(op.variables, i);
        const std::string_view name = doc.variableDefinitions[r].name;
        if (contains(opUsed_, name)) {
          doc.refs[op.variables.begin + w++] = r;
        } else {
          unused_.push_back(name);
        }
      }
      op.variables.count = w;
      // Must come before the erase below, which would destroy the key read here. An operation with
      // aliased paths also has plain ones, so its Removed entry stays.
      if (!aliased_.empty()) {
        result.Aliased.emplace(entry->first, std::move(aliased_));
        aliased_.clear();
      }
      if (entry->second.empty()) result.Removed.erase(entry);
    }
    // When nothing was kept, no variable was marked either, so the loop above has already listed
    // the operation's variables as unused.
    if (!allowed || kept == 0) dropOps_.push_back(node.ref);
  }

  // Erasing by key throws on a JSON value that is not an object.
  if (variables.is_object()) {
    for (std::string_view name : unused_) {
      // Decided after the last operation: if one query loses $id and a later one keeps it, the
      // name is in both lists and the value stays.
      if (!contains(allUsed_, name)) variables.erase(std::string(name));
    }
  }
  if (!dropOps_.empty()) {
    std::erase_if(doc.rootNodes, [&](const ast::Node& n) {
      // The kind is tested too, because a ref is an index into the array of its own kind, so nodes
      // of other kinds can carry the same number.
      return n.kind == ast::NodeKind::OperationDefinition &&
             std::find(dropOps_.begin(), dropOps_.end(), n.ref) != dropOps_.end();
    });
    doc.RebuildIndex();
  }
  // Both point into the result being returned, so they must not outlive this call in a reused
  // filter.
  paths_ = nullptr;
  rejected_ = nullptr;
  return result;
}

// Filters one selection set and returns the number of selections kept; the caller drops its own
// selection on 0. A depth that is set means the walk is inside a wildcard, and it counts the
// levels still open below this one. With depth 1 this set and the sets of its fields pass (1, then
// 0), while the sets below those arrive with -1 and are emptied.
uint32_t OperationFilter::filterSet(ast::Ref setRef, const SelectionSet* accessSet, Depth depth) {
  if (setRef == ast::kNone) return 0;
  ast::Document& doc = *doc_;
  if (depth && *depth < 0) {
    // The wildcard ends here, so one path is reported, that of the field owning this set, rather
    // than one for each field inside.
    recordCurrentPath();
    doc.selectionSets[setRef].selections.count = 0;
    return 0;
  }
  if (!accessSet && !depth) {
    // With neither a set nor a wildcard nothing below is granted, for example when the access
    // field has no set of its own and names no known type. Each field is reported before the count
    // is cleared, since recordAll reads the same list.
    recordAll(setRef);
    doc.selectionSets[setRef].selections.count = 0;
    return 0;
  }
  const ast::RefList list = doc.selectionSets[setRef].selections;
  uint32_t w = 0;
  // Kept refs move to the front of the same slots. w never passes i, so a slot is overwritten only
  // after it was read: if the second of three is refused, the third moves to slot 1 and the count
  // becomes 2.
  for (uint32_t i = 0; i < list.count; ++i) {
    const ast::Ref selRef = doc.refs[list.begin + i];
    const ast::Selection sel = doc.selections[selRef];
    if (sel.kind == ast::SelectionKind::InlineFragment) {
      const ast::InlineFragment& frag = doc.inlineFragments[sel.ref];
      // A fragment adds no level: its fields are checked against the enclosing set at the same
      // depth, and its type condition plays no part.
      if (filterSet(frag.selectionSet, accessSet, depth) > 0) {
        useDirectives(frag.directives);
        doc.refs[list.begin + w++] = selRef;
      }
      continue;
    }
    if (sel.kind == ast::SelectionKind::FragmentSpread) {
      if (auto ev = log::Debug(); ev.Enabled()) {
        ev.Str("fragment", doc.fragmentSpreads[sel.ref].name)
            .Msg("Filter: fragment spread dropped");
      }
      continue;
    }
    ast::Field& field = doc.fields[sel.ref];
    const std::string_view name = field.name;
    // Counts as kept, so a field whose only remaining selection is __typename survives.
    if (name == "__typename") {
      useDirectives(field.directives);
      doc.refs[list.begin + w++] = selRef;
      continue;
    }
    const Field* accessField = accessSet ? accessSet->FindField(name) : nullptr;
    if (!accessField && !depth) {
      recordPath(name, field.aliasOrName());
      continue;
    }
    // Runs before the arguments are marked below, so a variable used only in a removed argument or
    // member loses its definition.
    if (accessField) filterArguments(field, *accessField);
    if (field.selectionSet != ast::kNone) {
      const SelectionSet* subSet = nullptr;
      Depth subDepth;
      if (depth) {
        // Inside a wildcard only the depth matters from here on; subSet stays null.
        subDepth = *depth - 1;
      } else {
        // accessField cannot be null here: without a depth, an unlisted field was already skipped
        // above. The field's own set comes first, and the named type is consulted only when there
        // is none.
        subSet = accessField->SelectionSet.get();
        if (!subSet && accessField->TypeName) {
          const TypeDefinition* type = access_->FindType(*accessField->TypeName);
          if (type) subSet = type->SelectionSet.get();
        }
        if (subSet) subDepth = subSet->FullSelection;
      }
      path_.push_back(name);
      keys_.push_back(field.aliasOrName());
      // Counted for the whole path: one alias anywhere above a removed field makes its response
      // path differ from its field path.
      if (field.hasAlias()) ++aliases_;
      const uint32_t kept = filterSet(field.selectionSet, subSet, subDepth);
      if (field.hasAlias()) --aliases_;
      keys_.pop_back();
      path_.pop_back();
      // The field's own path is not reported; the removals inside it already are. Skipping the
      // marks below is what frees the variables in its arguments.
      if (kept == 0) continue;
    }
    for (uint32_t a = 0; a < field.arguments.count; ++a) {
      useValue(doc.arguments[doc.at(field.arguments, a)].value);
    }
    useDirectives(field.directives);
    doc.refs[list.begin + w++] = selRef;
  }
  doc.selectionSets[setRef].selections.count = w;
  return w;
}

// Only reports, and changes nothing. Fields below the reported ones are not visited, as their
// removal follows from the parent's; inline fragments are entered because they add no path
// element.
void OperationFilter::recordAll(ast::Ref setRef) {
  const ast::Document& doc = *doc_;
  const ast::RefList list = doc.selectionSets[setRef].selections;
  for (uint32_t i = 0; i < list.count; ++i) {
    const ast::Selection sel = doc.selections[doc.at(list, i)];
    if (sel.kind == ast::SelectionKind::Field) {
      const ast::Field& field = doc.fields[sel.ref];
      if (field.name != "__typename") recordPath(field.name, field.aliasOrName());
    } else if (sel.kind == ast::SelectionKind::InlineFragment) {
      const ast::Ref inner = doc.inlineFragments[sel.ref].selectionSet;
      if (inner != ast::kNone) recordAll(inner);
    }
  }
}

// Reports a field that is not itself on path_. For "me: user { secret }" with secret refused,
// path_ is [user] and keys_ is [me], so Removed gets user, secret and Aliased gets me, secret
// under the same position.
void OperationFilter::recordPath(std::string_view last, std::string_view lastKey) {
  if (aliases_ > 0 || last != lastKey) recordAliased(lastKey, true);
  std::vector<gql::PathElement> elements;
  elements.reserve(path_.size() + 1);
  for (std::string_view p : path_) elements.emplace_back(std::string(p));
  elements.emplace_back(std::string(last));
  paths_->emplace_back(std::move(elements));
}

// The refused field is already on top of path_ and keys_, so nothing is appended.
void OperationFilter::recordCurrentPath() {
  if (aliases_ > 0) recordAliased({}, false);
  std::vector<gql::PathElement> elements;
  elements.reserve(path_.size());
  for (std::string_view p : path_) elements.emplace_back(std::string(p));
  paths_->emplace_back(std::move(elements));
}

// Called before the path is added to paths_, so its position is the size.
void OperationFilter::recordAliased(std::string_view lastKey, bool withLast) {
  std::vector<gql::PathElement> elements;
  elements.reserve(keys_.size() + 1);
  for (std::string_view k : keys_) elements.emplace_back(std::string(k));
  if (withLast) elements.emplace_back(std::string(lastKey));
  aliased_.emplace(paths_->size(), gql::Path(std::move(elements)));
}

void OperationFilter::filterArguments(ast::Field& field, const Field& accessField) {
  if (accessField.Arguments.empty()) return;
  ast::Document& doc = *doc_;
  uint32_t w = 0;
  for (uint32_t i = 0; i < field.arguments.count; ++i) {
    const ast::Ref r = doc.at(field.arguments, i);
    const ast::Argument& arg = doc.arguments[r];
    const ArgumentDefinition* allowed = nullptr;
    for (const ArgumentDefinition& a : accessField.Arguments) {
      if (a.Name == arg.name) {
        allowed = &a;
        break;
      }
    }
    if (!allowed) {
      rejected_->push_back(std::string(field.name) + " (" + std::string(arg.name) + ")");
      continue;
    }
    doc.refs[field.arguments.begin + w++] = r;
    if (const InputDefinition* input = access_->FindInput(allowed->InputType)) {
      // Restarts the path for each argument; filterValue restores its length after each step down.
      pathText_.assign(arg.name);
      filterValue(arg.value, input->SelectionSet.get(), field.name);
    } else if (auto ev = log::Warn(); ev.Enabled()) {
      ev.Str("argument", arg.name)
          .Str("Input type", allowed->InputType)
          .Msg("Input type not found");
    }
  }
  field.arguments.count = w;
}

// The path of the value being filtered is pathText_: members and positions
// are appended while the walk is below them, so no text is copied unless a
// removal is reported. Literals nest no deeper than the parser allows.
void OperationFilter::filterValue(ast::Ref valueRef, const SelectionSet* set,
                                  std::string_view fieldName) {
  if (!set || valueRef == ast::kNone) return;
  ast::Document& doc = *doc_;
  // A copy, so the item list stays as it was while the new count is written back to the document
  // at the end.
  const ast::Value value = doc.values[valueRef];
  std::string& path = pathText_;
  const size_t mark = path.size();
  switch (value.kind) {
    case ast::ValueKind::Variable: {
      if (!variables_->is_object()) return;
      auto it = variables_->find(std::string(value.text));
      if (it == variables_->end()) return;
      // The request's value is edited in place against the set that applies at this spot, and
      // reports start again from the variable: for "address: $a" a refused zip reads "$a.zip".
      filterJSON(*it, set, value.text, fieldName);
      return;
    }
    case ast::ValueKind::List:
      // Items share the list's set and none is removed, so the reported positions match the
      // request.
      for (uint32_t i = 0; i < value.items.count; ++i) {
        appendPosition(path, i);
        filterValue(doc.at(value.items, i), set, fieldName);
        // Cuts the suffix off again: "input.tags" has length 10, grows to "input.tags[2]" for the
        // third item and returns to 10.
        path.resize(mark);
      }
      return;
    case ast::ValueKind::Object: {
      uint32_t w = 0;
      for (uint32_t i = 0; i < value.items.count; ++i) {
        const ast::Ref r = doc.at(value.items, i);
        const ast::ObjectField member = doc.objectFields[r];
        const Field* allowed = set->FindField(member.name);
        if (!allowed) {
          reject(fieldName, path, member.name);
          continue;
        }
        doc.refs[value.items.begin + w++] = r;
        path += '.';
        path += member.name;
        filterValue(member.value, allowed->SelectionSet.get(), fieldName);
        path.resize(mark);
      }
      doc.values[valueRef].items.count = w;
      return;
    }
    default:
      if (auto ev = log::Debug(); ev.Enabled()) {
        ev.Str("fieldPath", path).Str("value", value.text).Msg("Unknown Value Type");
      }
      return;
  }
}

void OperationFilter::reject(std::string_view fieldName, std::string_view path,
                             std::string_view member) {
  std::string text;
  // The 4 covers " (", "." and ")": "createUser (input.role)" takes 10 + 5 + 4 + 4 = 23
  // characters.
  text.reserve(fieldName.size() + path.size() + member.size() + 4);
  text += fieldName;
  text += " (";
  text += path;
  text += '.';
  text += member;
  text += ')';
  rejected_->push_back(std::move(text));
}

void OperationFilter::appendPosition(std::string& path, size_t position) {
  // A 64-bit number has at most 20 digits, so the conversion cannot run out of room and its error
  // code needs no check.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, position).ptr;
  path += '[';
  path.append(digits, end);
  path += ']';
}

// The text of the path down to the top frame, extended from what was built
// for the frames below it.
const std::string& OperationFilter::jsonPathText() {
  // Frames below jsonBuilt_ are already in jsonPath_, so repeated removals in one container append
  // nothing. For item 2 of address in $in, the text grows through "$in", "$in.address" and
  // "$in.address[2]", with textEnd 3, 11 and 14.
  while (jsonBuilt_ < jsonFrames_.size()) {
    const jsonFrame& f = jsonFrames_[jsonBuilt_];
    if (jsonBuilt_ == 0) {
      jsonPath_.assign(jsonRoot_);
    } else if (f.key) {
      jsonPath_ += '.';
      jsonPath_ += *f.key;
    } else {
      appendPosition(jsonPath_, f.position);
    }
    jsonFrames_[jsonBuilt_].textEnd = jsonPath_.size();
    ++jsonBuilt_;
  }
  return jsonPath_;
}

// A variable's value, walked with a stack of open objects and lists on the
// heap: values come from the request and may nest as deep as its reader
// allows. Members and positions are visited in order (object members in key
// order), each listed member below its own sub-set.
void OperationFilter::filterJSON(nlohmann::json& root, const SelectionSet* set,
                                 std::string_view variable, std::string_view fieldName) {
  if (!set) return;
  jsonFrames_.clear();
  jsonBuilt_ = 0;
  jsonRoot_.assign(1, '$');
  jsonRoot_.append(variable);
  // Opens a container, or logs a value that is neither.
  auto enter = [&](nlohmann::json& v, const SelectionSet* s, const std::string* key,
                   size_t position) {
    if (v.is_object()) {
      jsonFrames_.push_back(
          jsonFrame{&v, s, key, position, v.get_ref<nlohmann::json::object_t&>().begin(), 0, 0});
      return;
    }
    if (v.is_array()) {
      jsonFrames_.push_back(jsonFrame{&v, s, key, position, {}, 0, 0});
      return;
    }
    if (auto ev = log::Debug(); ev.Enabled()) {
      // Works on a copy: this value gets no frame, so its part of the path must not enter
      // jsonPath_, which mirrors the stack.
      std::string path = jsonFrames_.empty() ? jsonRoot_ : jsonPathText();
      if (!jsonFrames_.empty()) {
        if (key) {
          path += '.';
          path += *key;
        } else {
          appendPosition(path, position);
        }
      }
      ev.Str("fieldPath", path).Json("variable", v).Msg("Unknown Variable Type");
    }
  };
  enter(root, set, nullptr, 0);
  while (!jsonFrames_.empty()) {
    jsonFrame& f = jsonFrames_.back();
    nlohmann::json* child = nullptr;
    const SelectionSet* childSet = nullptr;
    const std::string* key = nullptr;
    size_t position = 0;
    if (f.value->is_object()) {
      auto& object = f.value->get_ref<nlohmann::json::object_t&>();
      if (f.member != object.end()) {
        auto it = f.member;
        const Field* allowed = f.set->FindField(it->first);
        if (!allowed) {
          // Reported before the erase, which destroys the key being read.
          reject(fieldName, jsonPathText(), it->first);
          f.member = object.erase(it);
          continue;
        }
        // Stepped past before going down. Later erasures then hit only following members, so the
        // child's value and key pointers held in its frame stay valid.
        ++f.member;
        if (!allowed->SelectionSet) continue;
        child = &it->second;
        childSet = allowed->SelectionSet.get();
        key = &it->first;
      }
    } else {
      auto& array = f.value->get_ref<nlohmann::json::array_t&>();
      if (f.next < array.size()) {
        position = f.next++;
        child = &array[position];
        // List items are checked against the list's own set, also through lists of lists.
        childSet = f.set;
      }
    }
    if (child) {
      // `f` is not used after this: opening a frame may move the stack.
      enter(*child, childSet, key, position);
      continue;
    }
    jsonFrames_.pop_back();
    // Only a popped frame whose text was built needs trimming. In the example of jsonPathText,
    // closing the item cuts the text from 14 back to 11, the textEnd of the frame now on top.
    if (jsonBuilt_ > jsonFrames_.size()) {
      jsonBuilt_ = jsonFrames_.size();
      jsonPath_.resize(jsonFrames_.empty() ? 0 : jsonFrames_.back().textEnd);
    }
  }
}

// Every variable a kept selection refers to, wherever it stands in an
// argument value or a directive, stays defined.
void OperationFilter::useValue(ast::Ref valueRef) {
  // Reads the value after filterValue has shortened it, so variables in removed members are not
  // marked.
  if (valueRef == ast::kNone) return;
  const ast::Document& doc = *doc_;
  const ast::Value& value = doc.values[valueRef];
  switch (value.kind) {
    case ast::ValueKind::Variable:
      use(value.text);
      return;
    case ast::ValueKind::List:
      for (uint32_t i = 0; i < value.items.count; ++i) useValue(doc.at(value.items, i));
      return;
    case ast::ValueKind::Object:
      for (uint32_t i = 0; i < value.items.count; ++i) {
        useValue(doc.objectFields[doc.at(value.items, i)].value);
      }
      return;
    default:
      return;
  }
}

// Directive arguments are not checked against the access document, only searched for variables, as
// in a condition given by one.
void OperationFilter::useDirectives(ast::RefList directives) {
  const ast::Document& doc = *doc_;
  for (uint32_t i = 0; i < directives.count; ++i) {
    const ast::RefList args = doc.directives[doc.at(directives, i)].arguments;
    for (uint32_t a = 0; a < args.count; ++a) useValue(doc.arguments[doc.at(args, a)].value);
  }
}

void OperationFilter::use(std::string_view name) {
  // opUsed_ decides which definitions the current operation keeps, allUsed_ which values the
  // request keeps.
  if (!contains(opUsed_, name)) opUsed_.push_back(name);
  if (!contains(allUsed_, name)) allUsed_.push_back(name);
}

FilterResult Filter(const AccessDocument& access, ast::Document& doc, nlohmann::json& variables) {
  // One instance per thread keeps concurrent requests from sharing scratch space.
  thread_local OperationFilter filter;
  return filter.Filter(access, doc, variables);
}

}  // namespace tarvo::access
