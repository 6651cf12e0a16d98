// Addresses of the travel area, with their parts URI-encoded.
const seg = encodeURIComponent;

export const travelPaths = {
  overview: () => '/app/travel',
  trip: (tripId: string) => `/app/travel/${seg(tripId)}`,
  newPage: (tripId: string) => `/app/travel/${seg(tripId)}/new`,
  page: (tripId: string, pageId: string) => `/app/travel/${seg(tripId)}/pages/${seg(pageId)}`,
};
