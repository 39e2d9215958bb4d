// The example shop's resolvers over the fixed records of data.mjs, for any GraphQL server
// (they import no server library). Mutations answer as if they succeeded but change nothing,
// so that every run gives the same answers.
import { readFileSync } from 'node:fs';
import { categories, orders, products, reviews, users } from './data.mjs';

export const schemaPath = new URL('../agent/schema.graphql', import.meta.url);
export const typeDefs = readFileSync(schemaPath, 'utf8');

// The id `prd_error` makes `product` and `node` fail like a broken back end would.
export const FAILING_ID = 'prd_error';

const byId = (list, id) => list.find((x) => x.id === id) ?? null;
const round2 = (x) => Math.round(x * 100) / 100;
const clampFirst = (first, dflt) => Math.max(0, Math.min(first ?? dflt, 100));

// The caller's user id: the `sub` claim of a bearer token. The shop trusts the token here;
// checking its signature is the job of whatever stands in front of it.
export function callerId(request) {
  const auth = request?.headers?.get?.('authorization') ?? '';
  const m = /^Bearer\s+([^.\s]+)\.([^.\s]+)\.[^\s]*$/i.exec(auth);
  if (!m) return null;
  try {
    const claims = JSON.parse(Buffer.from(m[2], 'base64url').toString('utf8'));
    return typeof claims.sub === 'string' ? claims.sub : null;
  } catch {
    return null;
  }
}

function page(list, first, after) {
  let start = 0;
  if (after != null) {
    const i = list.findIndex((x) => x.id === after);
    start = i < 0 ? list.length : i + 1;
  }
  const nodes = list.slice(start, start + first);
  return {
    totalCount: list.length,
    nodes,
    pageInfo: {
      hasNextPage: start + nodes.length < list.length,
      endCursor: nodes.length ? nodes[nodes.length - 1].id : null,
    },
  };
}

function findNode(id) {
  if (id === FAILING_ID) throw new Error('product service unavailable');
  return (
    byId(users, id) ??
    byId(products, id) ??
    byId(categories, id) ??
    byId(orders, id) ??
    byId(reviews, id)
  );
}

function typeOf(obj) {
  const prefix = obj.id.slice(0, 4);
  return { usr_: 'User', prd_: 'Product', cat_: 'Category', ord_: 'Order', rev_: 'Review' }[prefix];
}

const sorts = {
  NAME: (a, b) => a.name.localeCompare(b.name),
  PRICE_ASC: (a, b) => a.price.amount - b.price.amount || a.id.localeCompare(b.id),
  PRICE_DESC: (a, b) => b.price.amount - a.price.amount || a.id.localeCompare(b.id),
  NEWEST: (a, b) => b.createdAt.localeCompare(a.createdAt),
};

export const resolvers = {
  Query: {
    me: (_, __, ctx) => byId(users, callerId(ctx.request)),
    user: (_, { id }) => byId(users, id),
    users: (_, { first, after }) => page(users, clampFirst(first, 20), after),
    product: (_, { id }) => {
      if (id === FAILING_ID) throw new Error('product service unavailable');
      return byId(products, id);
    },
    products: (_, { filter, first, after, sort }) => {
      const f = filter ?? {};
      const words = (f.name ?? '').toLowerCase().split(/\s+/).filter(Boolean);
      const list = products
        .filter(
          (p) =>
            words.every((w) => p.name.toLowerCase().includes(w)) &&
            (f.categoryId == null || p.categoryId === f.categoryId) &&
            (f.minPrice == null || p.price.amount >= f.minPrice) &&
            (f.maxPrice == null || p.price.amount <= f.maxPrice) &&
            (f.inStock == null || p.inStock === f.inStock),
        )
        .sort(sorts[sort ?? 'NAME']);
      return page(list, clampFirst(first, 20), after);
    },
    categories: () => categories,
    orders: (_, { userId, status, first }) =>
      orders
        .filter((o) => (userId == null || o.customerId === userId) && (status == null || o.status === status))
        .slice(0, clampFirst(first, 20)),
    order: (_, { id }) => byId(orders, id),
    search: (_, { text, first }) => {
      const words = text.toLowerCase().split(/\s+/).filter(Boolean);
      const hit = (x) => words.some((w) => x.name.toLowerCase().includes(w));
      return [...products.filter(hit), ...categories.filter(hit)].slice(0, clampFirst(first, 10));
    },
    node: (_, { id }) => findNode(id),
  },
  Mutation: {
    createOrder: (_, { input }, ctx) => {
      const userErrors = [];
      input.items.forEach((it, i) => {
        if (!byId(products, it.productId))
          userErrors.push({ field: ['input', 'items', String(i), 'productId'], message: 'No such product.' });
        if (it.quantity < 1)
          userErrors.push({ field: ['input', 'items', String(i), 'quantity'], message: 'Quantity must be at least 1.' });
      });
      if (input.items.length === 0) userErrors.push({ field: ['input', 'items'], message: 'The order is empty.' });
      if (userErrors.length) return { order: null, userErrors };
      const customerId = callerId(ctx.request) ?? 'usr_1001';
      const order = {
        id: 'ord_20431',
        customerId,
        status: 'PENDING',
        createdAt: '2026-12-17T12:00:00Z',
        note: input.note ?? null,
        items: input.items.map((it) => ({
          productId: it.productId,
          quantity: it.quantity,
          unitPrice: byId(products, it.productId).price,
        })),
        payment: { method: input.paymentMethod, cardHolder: null, cardNumber: null, last4: null, paidAt: null },
        shippingAddress: input.shippingAddress ?? null,
      };
      return { order, userErrors: [] };
    },
    updateUser: (_, { id, input }) => {
      const user = byId(users, id);
      if (!user) return null;
      const changed = Object.fromEntries(Object.entries(input).filter(([, v]) => v !== undefined));
      return { ...user, ...changed };
    },
    deleteUser: (_, { id }) => byId(users, id) !== null,
  },
  Node: { __resolveType: typeOf },
  SearchResult: { __resolveType: typeOf },
  User: {
    orders: (u, { first, status }) =>
      orders
        .filter((o) => o.customerId === u.id && (status == null || o.status === status))
        .slice(0, clampFirst(first, 10)),
  },
  Product: {
    category: (p) => byId(categories, p.categoryId),
    reviews: (p, { first }) => reviews.filter((r) => r.productId === p.id).slice(0, clampFirst(first, 5)),
  },
  Category: {
    parent: (c) => byId(categories, c.parentId),
    products: (c, { first }) => products.filter((p) => p.categoryId === c.id).slice(0, clampFirst(first, 20)),
  },
  Review: {
    author: (r) => byId(users, r.authorId),
    product: (r) => byId(products, r.productId),
  },
  Order: {
    items: (o) => o.items,
    total: (o) => ({
      amount: round2(o.items.reduce((s, it) => s + it.unitPrice.amount * it.quantity, 0)),
      currency: 'EUR',
    }),
    shippingAddress: (o) => o.shippingAddress ?? byId(users, o.customerId)?.address ?? null,
    customer: (o) => byId(users, o.customerId),
  },
  OrderItem: {
    product: (it) => byId(products, it.productId),
  },
};
