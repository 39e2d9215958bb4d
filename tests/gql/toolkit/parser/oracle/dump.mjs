// A canonical text form of a graphql-js document, matched by DumpDocument in
// the C++ tests: every node with its kind, start line:column and contents.
import { getLocation } from './graphql.mjs';

function quote(s) {
  let out = '"';
  for (const ch of s) {
    const c = ch.codePointAt(0);
    if (ch === '"' || ch === '\\') out += '\\' + ch;
    else if (c < 0x20) out += '\\u' + c.toString(16).padStart(4, '0');
    else out += ch;
  }
  return out + '"';
}

const typeKinds = {
  ScalarTypeDefinition: ['scalar', false],
  ObjectTypeDefinition: ['object', false],
  InterfaceTypeDefinition: ['interface', false],
  UnionTypeDefinition: ['union', false],
  EnumTypeDefinition: ['enum', false],
  InputObjectTypeDefinition: ['input', false],
  ScalarTypeExtension: ['scalar', true],
  ObjectTypeExtension: ['object', true],
  InterfaceTypeExtension: ['interface', true],
  UnionTypeExtension: ['union', true],
  EnumTypeExtension: ['enum', true],
  InputObjectTypeExtension: ['input', true],
};

export function dumpDocument(doc) {
  const src = doc.loc.source;
  const at = (n) => {
    const l = getLocation(src, n.loc.start);
    return `@${l.line}:${l.column}`;
  };
  const list = (xs) => '[' + (xs ?? []).map(dump).join(' ') + ']';
  const names = (xs) => '[' + (xs ?? []).map((x) => (x.name ? x.name.value : x.value)).join(' ') + ']';
  const opt = (x) => (x ? dump(x) : '-');
  function dump(n) {
    switch (n.kind) {
      case 'OperationDefinition':
        return `(op${at(n)} ${n.operation} ${n.name ? n.name.value : '-'} ${list(n.variableDefinitions)} ${list(n.directives)} ${dump(n.selectionSet)})`;
      case 'VariableDefinition':
        return `(vardef${at(n)} ${n.variable.name.value} ${dump(n.type)} ${opt(n.defaultValue)} ${list(n.directives)})`;
      case 'SelectionSet':
        return `(sel${at(n)} ${list(n.selections)})`;
      case 'Field':
        return `(field${at(n)} ${n.alias ? n.alias.value : '-'} ${n.name.value} ${list(n.arguments)} ${list(n.directives)} ${opt(n.selectionSet)})`;
      case 'FragmentSpread':
        return `(spread${at(n)} ${n.name.value} ${list(n.directives)})`;
      case 'InlineFragment':
        return `(inline${at(n)} ${opt(n.typeCondition)} ${list(n.directives)} ${dump(n.selectionSet)})`;
      case 'FragmentDefinition':
        return `(fragment${at(n)} ${n.name.value} ${dump(n.typeCondition)} ${list(n.directives)} ${dump(n.selectionSet)})`;
      case 'Directive':
        return `(dir${at(n)} ${n.name.value} ${list(n.arguments)})`;
      case 'Argument':
        return `(arg${at(n)} ${n.name.value} ${dump(n.value)})`;
      case 'Variable':
        return `(var${at(n)} ${n.name.value})`;
      case 'IntValue':
        return `(int${at(n)} ${n.value})`;
      case 'FloatValue':
        return `(float${at(n)} ${n.value})`;
      case 'StringValue':
        return `(str${at(n)} ${n.block ? 'block' : 'quoted'} ${quote(n.value)})`;
      case 'BooleanValue':
        return `(bool${at(n)} ${n.value})`;
      case 'NullValue':
        return `(null${at(n)})`;
      case 'EnumValue':
        return `(enum${at(n)} ${n.value})`;
      case 'ListValue':
        return `(list${at(n)} ${list(n.values)})`;
      case 'ObjectValue':
        return `(obj${at(n)} ${list(n.fields)})`;
      case 'ObjectField':
        return `(objfield${at(n)} ${n.name.value} ${dump(n.value)})`;
      case 'NamedType':
        return `(named${at(n)} ${n.name.value})`;
      case 'ListType':
        return `(listtype${at(n)} ${dump(n.type)})`;
      case 'NonNullType':
        return `(nonnull${at(n)} ${dump(n.type)})`;
      case 'SchemaDefinition':
      case 'SchemaExtension':
        return `(schema${at(n)} ${n.kind === 'SchemaExtension' ? 'ext' : 'def'} ${opt(n.description)} ${list(n.directives)} ${list(n.operationTypes)})`;
      case 'OperationTypeDefinition':
        return `(root${at(n)} ${n.operation} ${n.type.name.value})`;
      case 'FieldDefinition':
        return `(fielddef${at(n)} ${opt(n.description)} ${n.name.value} ${list(n.arguments)} ${dump(n.type)} ${list(n.directives)})`;
      case 'InputValueDefinition':
        return `(inputdef${at(n)} ${opt(n.description)} ${n.name.value} ${dump(n.type)} ${opt(n.defaultValue)} ${list(n.directives)})`;
      case 'EnumValueDefinition':
        return `(enumdef${at(n)} ${opt(n.description)} ${n.name.value} ${list(n.directives)})`;
      case 'DirectiveDefinition':
        return `(directivedef${at(n)} ${opt(n.description)} ${n.name.value} ${list(n.arguments)} ${n.repeatable} ${names(n.locations)})`;
      default: {
        const tk = typeKinds[n.kind];
        if (!tk) throw new Error('unknown kind ' + n.kind);
        const [kind, ext] = tk;
        const isInput = kind === 'input';
        return `(typedef${at(n)} ${kind} ${ext ? 'ext' : 'def'} ${opt(n.description)} ${n.name.value} ${names(n.interfaces)} ${list(n.directives)} ${isInput ? '[]' : list(n.fields)} ${names(n.types)} ${list(n.values)} ${isInput ? list(n.fields) : '[]'})`;
      }
    }
  }
  return doc.definitions.map(dump).join('\n');
}
