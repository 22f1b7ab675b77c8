export { ASSETS_DB, getAssetsDatabase, type AssetsDatabase } from './assetsDatabase';
export {
  deleteConnectorAssetsByType,
  queryConnectorAssets,
  saveConnectorAssets,
  upsertConnectorAsset,
  type ConnectorAssetFilter,
  type ConnectorAssetRecord,
  type ConnectorAssetRow,
} from './connectorAssets';
export { DatabaseContext, DatabaseProvider, useDatabase, type DatabaseContextValue } from './DatabaseProvider';
